// Frame throughput and per-packet cost of two TcpConnections over [::1] in one process, the
// sending one without a role or as a share's Media connection (which bounds what the kernel
// holds unsent).
#include "Network/Packet/PacketHeader.h"
#include "Network/Socket/TcpConnection.h"
#include "Network/Socket/TcpServer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Measures how fast one TcpConnection sends serialized frames to another that a TcpServer accepted
// in the same process. One CountingListener serves both the server and its connections: the
// callbacks store the accepted connection and count packets under a mutex, and the benchmark waits
// on the condition variable. SendFrames connects the pair, times the send loop and lets the
// receiver catch up before it reports.
class CountingListener : public Network::TcpConnectionListener, public Network::TcpServerListener {
public:
    void OnPacket(Network::TcpConnection*, std::unique_ptr<Network::Packet>) override {
        std::lock_guard lock(mutex_);
        ++received_;
        changed_.notify_all();
    }
    void OnAccepted(std::shared_ptr<Network::TcpConnection> connection) override {
        std::lock_guard lock(mutex_);
        accepted_ = std::move(connection);
        changed_.notify_all();
    }
    void WaitForPackets(std::int64_t count) {
        std::unique_lock lock(mutex_);
        // The count is checked before sleeping, so packets that all arrived before this call do
        // not leave it waiting.
        changed_.wait(lock, [&] { return received_ >= count; });
    }
    void WaitForAccepted() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return accepted_ != nullptr; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t received_ = 0;
    std::shared_ptr<Network::TcpConnection> accepted_;
};

// The process id gives runs at the same time their own folders. An existing folder is no error, so
// each benchmark run can call this again.
void KeepLogsOutOfTheUsersFolder() {
    const auto folder = std::filesystem::temp_directory_path() / ("pondrell-bench-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
}

void SendFrames(benchmark::State& state) {
    KeepLogsOutOfTheUsersFolder();
    const auto payloadSize = static_cast<std::size_t>(state.range(0));
    auto receiver = std::make_shared<CountingListener>();
    Network::TcpServer server(nullptr);
    server.SetListener(receiver);
    server.SetConnectionListener(receiver);
    if (!server.Start(0, false)) {
        state.SkipWithError("server did not start");
        return;
    }
    auto client = std::make_shared<Network::TcpConnection>(nullptr);
    if (!client->Connect("::1", server.Port(), 5000ms, "")) {
        state.SkipWithError("connect failed");
        return;
    }
    // Connect can return before the server has handed over its end, so the measuring starts only
    // once both ends are there.
    receiver->WaitForAccepted();
    if (state.range(1) != 0) client->AssignRole("Media");
    const Network::RawPacket packet(static_cast<int>(Network::PacketType::ImageFrame),
                                    std::vector<std::uint8_t>(payloadSize, 0x5A));
    // Serialized once ahead of the loop, so the time measured is that of sending, not of building
    // the frame.
    const std::vector<std::uint8_t> frame = packet.Serialize();

    std::int64_t sent = 0;
    for (auto _ : state) {
        if (!client->SendBytes(frame.data(), frame.size())) {
            state.SkipWithError("send failed");
            break;
        }
        // Counted only after a successful send; otherwise the wait below would expect a packet
        // that never left.
        ++sent;
    }
    receiver->WaitForPackets(sent);  // count only what arrived whole
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * static_cast<std::int64_t>(frame.size()));
    client->Close("local close");
    server.Stop();
}

// Real time is used because a send can block while other threads and the kernel move the data, and
// this thread's CPU time would miss that.
BENCHMARK(SendFrames)
    ->ArgNames({"bytes", "media"})
    ->Args({16, 0})
    ->Args({64 * 1024, 0})
    ->Args({1024 * 1024, 0})
    ->Args({64 * 1024, 1})
    ->Args({1024 * 1024, 1})
    ->UseRealTime();

}  // namespace
