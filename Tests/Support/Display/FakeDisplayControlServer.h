#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/UniqueFd.h"

namespace TestSupport {

// An in-process display-control server on a socket path of the test's choosing. It answers
// the hello, opens and closes sessions with tokens of its own, records every frame it
// receives and counts rundowns (a connection closed while a session made on it is open).
// One thread serves every connection; it is stopped and joined on destruction.
class FakeDisplayControlServer {
public:
    enum class Behaviour {
        Answer,        // reply to every frame
        NeverAnswer,   // read requests and never reply
        CloseMidCall,  // close the connection when a request arrives
        Malformed,     // reply to requests with a frame of the wrong size
    };

    struct Frame {
        int connection = 0;               // 1 for the first accepted connection
        std::vector<std::uint8_t> body;   // without the length field
    };

    explicit FakeDisplayControlServer(std::string path);
    ~FakeDisplayControlServer();
    FakeDisplayControlServer(const FakeDisplayControlServer&) = delete;
    FakeDisplayControlServer& operator=(const FakeDisplayControlServer&) = delete;

    const std::string& Path() const { return path_; }

    void SetBehaviour(Behaviour behaviour);
    // The status the next requests of this opnum get (0 by default).
    void SetStatus(std::uint32_t opnum, std::uint32_t status);

    std::vector<Frame> Frames() const;
    int Connections() const;
    int Rundowns() const;
    // Waits until `count` rundowns were seen; false on time-out.
    bool WaitForRundowns(int count, std::chrono::milliseconds timeout) const;
    // Waits until `count` frames were received; false on time-out.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Connection {
        int id = 0;
        Tools::UniqueFd fd;
        std::set<std::uint64_t> sessions;
    };

    void Serve();
    void Accept();
    // False when the connection is to be closed.
    bool HandleFrame(Connection& connection);
    std::vector<std::uint8_t> Answer(Connection& connection, const std::vector<std::uint8_t>& body,
                                     bool& close);
    void Close(Connection& connection);

    const std::string path_;
    Tools::UniqueFd listener_;
    Tools::UniqueFd wake_;
    std::vector<Connection> connections_;  // the serving thread's alone
    std::uint64_t nextSession_ = 0x5e5510000001ULL;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Behaviour behaviour_ = Behaviour::Answer;
    std::map<std::uint32_t, std::uint32_t> statuses_;
    std::vector<Frame> frames_;
    int accepted_ = 0;
    int rundowns_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace TestSupport
