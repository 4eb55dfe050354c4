#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "MediaResult.h"

// Stands in for IMFMediaEvent and IMFMediaEventGenerator.
// Events of asynchronous transforms and the queue that holds them.
namespace Platform::Media {

inline constexpr std::uint32_t METransformNeedInput = 601;
inline constexpr std::uint32_t METransformHaveOutput = 602;
inline constexpr std::uint32_t METransformDrainComplete = 603;
inline constexpr std::uint32_t METransformMarker = 604;

inline constexpr std::uint32_t MF_EVENT_FLAG_NO_WAIT = 0x1;

class MediaEvent {
public:
    MediaEvent(std::uint32_t type, HRESULT status) : type_(type), status_(status) {}

    HRESULT GetType(std::uint32_t* type) const {
        if (type == nullptr) {
            return E_POINTER;
        }
        *type = type_;
        return S_OK;
    }
    HRESULT GetStatus(HRESULT* status) const {
        if (status == nullptr) {
            return E_POINTER;
        }
        *status = status_;
        return S_OK;
    }

private:
    std::uint32_t type_;
    HRESULT status_;
};

class MediaEventGenerator {
public:
    virtual ~MediaEventGenerator() = default;
    // With MF_EVENT_FLAG_NO_WAIT: MF_E_NO_EVENTS_AVAILABLE when the queue is empty;
    // otherwise blocks until an event arrives or the queue shuts down (MF_E_SHUTDOWN).
    virtual HRESULT GetEvent(std::uint32_t flags, std::shared_ptr<MediaEvent>* event) = 0;
};

// A thread-safe FIFO of events; what an asynchronous transform reports through.
class EventQueue {
public:
    void Queue(std::uint32_t type, HRESULT status = S_OK);
    HRESULT Get(std::uint32_t flags, std::shared_ptr<MediaEvent>* event);
    // Wakes waiters; every later Get answers MF_E_SHUTDOWN.
    void Shutdown();
    std::size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<MediaEvent>> events_;
    bool shutdown_ = false;
};

}  // namespace Platform::Media
