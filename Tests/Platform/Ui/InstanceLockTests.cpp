/*
 * Checks that one instance at a time holds the lock in a runtime folder, and that a later instance
 * can reach the first through a socket beside it. The lock tests work on real temporary folders
 * whose mode, owner or contents are spoilt case by case. The activation tests need a held lock
 * first, because the server is built from it; a client then runs on a second thread while the
 * test's own thread processes Qt events, without which the server would not get to answer.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "Platform/Ui/ActivationServer.h"
#include "Platform/Ui/InstanceLock.h"
#include "Support/TempFolder.h"

namespace {

using Screen::InstanceLock;

// A runtime folder as the session makes it: 0700 and ours.
struct RuntimeFolder {
    TestSupport::TempFolder folder{"pondrell-runtime"};
    // The folder member is built before this body runs, so the path exists by now. The explicit
    // chmod sets the mode whatever the process's umask is.
    RuntimeFolder() { ::chmod(Path().c_str(), 0700); }
    std::string Path() const { return folder.Path().string(); }
};

TEST(InstanceLockTest, RefusesRuntimeFoldersItCannotTrust) {
    struct Case {
        const char* name;
        std::function<void(const std::string& runtime)> prepare;
        bool unset;
        bool relative;
    };
    // Each entry spoils one thing and leaves the rest valid, so a refusal can be traced to it. The
    // owner case hands the folder to uid 65534, which needs the privilege to change owners, such
    // as root has.
    const std::vector<Case> cases = {
        {"unset", {}, true, false},
        {"relative", {}, false, true},
        {"open to others", [](const std::string& runtime) { ::chmod(runtime.c_str(), 0755); }, false, false},
        {"another owner", [](const std::string& runtime) { ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0); }, false,
         false},
        {"our folder is a link",
         [](const std::string& runtime) {
             std::filesystem::create_directory(runtime + "/elsewhere");
             ::chmod((runtime + "/elsewhere").c_str(), 0700);
             std::filesystem::create_directory_symlink(runtime + "/elsewhere", runtime + "/PondrellScreen");
         },
         false, false},
        {"our folder is open to others",
         [](const std::string& runtime) {
             std::filesystem::create_directory(runtime + "/PondrellScreen");
             ::chmod((runtime + "/PondrellScreen").c_str(), 0777);
         },
         false, false},
        {"our folder is a file", [](const std::string& runtime) { std::ofstream(runtime + "/PondrellScreen") << "x"; },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeFolder runtime;
        if (c.prepare) c.prepare(runtime.Path());
        InstanceLock lock;
        std::string reason;
        const std::string path = runtime.Path();
        // A null pointer stands for a variable that is not set. The relative value ignores the
        // temporary folder, so it must be refused for its form.
        const char* value = c.unset ? nullptr : c.relative ? "run/user/0" : path.c_str();
        EXPECT_EQ(lock.Acquire(value, reason), InstanceLock::Outcome::Failed);
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(lock.Held());
        // Matters for the link case: had Acquire followed the link, its lock file would have
        // appeared in the link's target.
        EXPECT_FALSE(std::filesystem::exists(runtime.Path() + "/elsewhere/instance.lock"));
    }
}

TEST(InstanceLockTest, SecondHolderFindsTheFirstUntilItEnds) {
    RuntimeFolder runtime;
    std::string reason;
    auto first = std::make_unique<InstanceLock>();
    ASSERT_EQ(first->Acquire(runtime.Path().c_str(), reason), InstanceLock::Outcome::Acquired) << reason;
    struct stat info {};
    // lstat reports on the folder itself, where stat would follow a link and show the mode of its
    // target.
    ASSERT_EQ(::lstat(first->Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    InstanceLock second;
    // Both objects live in one process, so the lock has to conflict between two holders there too,
    // which a POSIX record lock taken with fcntl would not do.
    EXPECT_EQ(second.Acquire(runtime.Path().c_str(), reason), InstanceLock::Outcome::AlreadyRunning);
    EXPECT_EQ(second.SocketPath(), runtime.Path() + "/PondrellScreen/activate.sock");

    first.reset();
    // The second object is still alive here, so this also shows that a refused Acquire keeps
    // nothing that blocks the next holder.
    InstanceLock third;
    EXPECT_EQ(third.Acquire(runtime.Path().c_str(), reason), InstanceLock::Outcome::Acquired);
}

// Returns true when the connection was made and the whole message was taken. Empty bytes count as
// sent, since a send of 0 bytes returns 0. MSG_NOSIGNAL turns a closed peer into an error;
// otherwise SIGPIPE would end the test program.
bool SendRaw(const std::string& path, const std::string& bytes) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

// Runs `client` on a thread while the UI thread serves, then serves `settle` longer.
void ServeWhile(const std::function<void()>& client, std::chrono::milliseconds settle) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        client();
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    thread.join();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < settle.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(ActivationServerTest, ReplacesAStaleSocketAndTakesOnlyExactlyActivate) {
    RuntimeFolder runtime;
    std::string reason;
    InstanceLock lock;
    ASSERT_EQ(lock.Acquire(runtime.Path().c_str(), reason), InstanceLock::Outcome::Acquired);
    // Leaves a plain file at the socket's path, so binding there fails unless the server removes
    // it first.
    std::ofstream(lock.SocketPath()) << "left by an instance that died";

    int activations = 0;
    Screen::ActivationServer server(lock, [&] { ++activations; }, std::chrono::milliseconds(300));
    ASSERT_TRUE(server.Listening()) << server.Error();

    // Around the one accepted message stand one byte too many, a longer run of 17 bytes, one byte
    // too few, and a connection that closes without sending.
    const std::vector<std::pair<std::string, int>> cases = {
        {"activate", 1},
        {"activatex", 0},
        {std::string(17, 'a'), 0},
        {"activat", 0},
        {"", 0},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        activations = 0;
        bool sent = false;
        // The 400 ms of settling outlast the 300 ms given to the server, so a late activation
        // would still be counted. ServeWhile joins the client thread before it returns, so sent
        // can be read without a lock.
        ServeWhile([&] { sent = SendRaw(lock.SocketPath(), bytes); }, std::chrono::milliseconds(400));
        EXPECT_TRUE(sent);
        EXPECT_EQ(activations, expected);
    }

    activations = 0;
    bool delivered = false;
    ServeWhile([&] { delivered = Screen::SendActivation(lock.SocketPath()); }, std::chrono::milliseconds(200));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(activations, 1);
}

TEST(ActivationServerTest, SecondInstanceGivesUpAfterItsTriesWhenNoOneListens) {
    RuntimeFolder runtime;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Screen::SendActivation(runtime.Path() + "/PondrellScreen/activate.sock"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 19 pauses of 50 ms make 950 ms, the least time the tries may take before giving up.
    EXPECT_GE(elapsed, std::chrono::milliseconds(19 * 50));
}

}  // namespace
