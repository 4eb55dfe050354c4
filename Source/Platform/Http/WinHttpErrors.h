#pragma once

// The error numbers the system's HTTP client reports, in the numbering log lines carry.
namespace Platform::Http {

inline constexpr int kErrorTimeout = 12002;          // ERROR_WINHTTP_TIMEOUT
inline constexpr int kErrorInternal = 12004;         // ERROR_WINHTTP_INTERNAL_ERROR
inline constexpr int kErrorNameNotResolved = 12007;  // ERROR_WINHTTP_NAME_NOT_RESOLVED
inline constexpr int kErrorOperationCancelled = 12017;  // ERROR_WINHTTP_OPERATION_CANCELLED
inline constexpr int kErrorCannotConnect = 12029;    // ERROR_WINHTTP_CANNOT_CONNECT
inline constexpr int kErrorConnection = 12030;       // ERROR_WINHTTP_CONNECTION_ERROR
inline constexpr int kErrorHeaderNotFound = 12150;   // ERROR_WINHTTP_HEADER_NOT_FOUND
inline constexpr int kErrorSecureFailure = 12175;    // ERROR_WINHTTP_SECURE_FAILURE

// The step of a request that failed, named after the call of the system's client that
// would have reported it.
enum class Stage {
    None,
    Open,             // the client could not be set up
    SendRequest,      // name resolution, connection, TLS handshake or sending
    ReceiveResponse,  // reading the answer, or the time-out
};

const char* StageName(Stage stage);

}  // namespace Platform::Http
