// Stopping another process's receive threads of its TCP connections to one peer, by ptrace.
#include "ReceiveThreadFreeze.h"

#include <arpa/inet.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Share::Test {

namespace {

namespace fs = std::filesystem;

// The address as /proc/net/tcp6 shows it: four 32-bit words in the kernel's byte order.
std::string ProcNetAddress(const std::string& address) {
    // inet_pton fills the 16 bytes in network order, most significant first, and returns 1 only
    // for valid IPv6 text, so a dotted IPv4 address throws here.
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        throw std::runtime_error("not an IPv6 address: " + address);
    std::string text;
    for (int word = 0; word < 4; ++word) {
        std::uint32_t value = 0;
        // Each word is read in this machine's own byte order, as the kernel prints it. On a
        // little-endian machine fd42::11 starts with bytes FD 42 00 00, which give "000042FD", and
        // ends with 00 00 00 11, which give "11000000".
        std::memcpy(&value, bytes + word * 4, 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", value);
        text += hex;
    }
    return text;
}

// Socket inodes of the process's established TCP connections to the address (and port,
// unless 0).
std::set<unsigned long> ConnectionInodes(pid_t pid, const std::string& procAddress, std::uint16_t port) {
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", port);
    // The remote column is compared by prefix: port 5000 gives ":1388" after the address, while
    // port 0 leaves the bare colon, which matches every port of that address.
    const std::string remoteStart = procAddress + (port != 0 ? portText : ":");
    // This table covers the process's whole network namespace, so it can list other processes'
    // connections too; SocketDescriptors keeps those this process holds.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp6");
    std::set<unsigned long> inodes;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        // State 01 is an established connection. The inode stays 0 when the line is too short to
        // parse.
        if (remote.rfind(remoteStart, 0) == 0 && state == "01" && inode != 0) inodes.insert(inode);
    }
    return inodes;
}

// The process's descriptors of those sockets.
std::set<int> SocketDescriptors(pid_t pid, const std::set<unsigned long>& inodes) {
    std::set<int> descriptors;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor closed since the listing yields an empty target, which the pattern below
        // does not match.
        const std::string target = fs::read_symlink(entry.path(), error).string();
        unsigned long inode = 0;
        if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
            descriptors.insert(std::stoi(entry.path().filename().string()));
        }
    }
    return descriptors;
}

// The descriptor the thread waits on in recv (a recvfrom system call), or -1.
int ReceivingOn(pid_t pid, pid_t tid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    file >> number >> first;
    // A thread that is running shows the word "running" in place of a number, so the read fails
    // and it counts as not receiving.
    if (!file || number != SYS_recvfrom) return -1;
    // The first argument is the descriptor in hexadecimal: "0x1a" gives 26.
    return static_cast<int>(std::stol(first, nullptr, 16));
}

}  // namespace

ReceiveThreadFreeze::ReceiveThreadFreeze(pid_t pid, const std::string& peerAddress, std::uint16_t peerPort,
                                         std::chrono::milliseconds timeout) {
    const std::string procAddress = ProcNetAddress(peerAddress);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::set<int> done;
    std::set<int> descriptors;
    for (;;) {
        // Looked up anew each round, so a connection opened during the wait must have its thread
        // stopped as well.
        descriptors = SocketDescriptors(pid, ConnectionInodes(pid, procAddress, peerPort));
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            const pid_t tid = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
            // A stopped thread still shows its recvfrom call, and seizing it a second time would
            // fail.
            if (std::find(stopped_.begin(), stopped_.end(), tid) != stopped_.end()) continue;
            const int fd = ReceivingOn(pid, tid);
            if (fd < 0 || descriptors.count(fd) == 0 || done.count(fd) != 0) continue;
            if (StopIfReceiving(tid, fd)) done.insert(fd);
        }
        // An empty set is included in any other, so having no connection yet must not count as
        // success. std::includes needs sorted ranges, which std::set gives.
        const bool all = !descriptors.empty() &&
                         std::includes(done.begin(), done.end(), descriptors.begin(), descriptors.end());
        if (all) return;
        // Tested after the scan, so even a zero timeout makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t found = stopped_.size();
    // The destructor does not run when the constructor throws, so threads already stopped are
    // released here, after their number is taken for the message.
    LetGo();
    throw std::runtime_error("stopped " + std::to_string(found) + " receive threads of " +
                             std::to_string(descriptors.size()) + " connections");
}

ReceiveThreadFreeze::~ReceiveThreadFreeze() {
    LetGo();
}

void ReceiveThreadFreeze::LetGo() {
    // The kernel accepts ptrace requests only from the thread that seized the target, so this must
    // run on the constructing thread.
    for (const pid_t tid : stopped_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    stopped_.clear();
}

bool ReceiveThreadFreeze::StopIfReceiving(pid_t tid, int fd) {
    // Seizing attaches without stopping; the interrupt below makes the stop, and waitpid confirms
    // it before registers are read.
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
    int status = 0;
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || ::waitpid(tid, &status, __WALL) != tid) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return false;
    }
    // Stopped inside the system call it waited in: the call is the recv on that socket. A
    // thread caught between two calls may hold a lock of its program's; it goes on at once.
    user_regs_struct registers{};
    // The thread may have moved on since ReceivingOn looked, so the call is checked again now that
    // it cannot move. On x86-64 orig_rax keeps the system call number and rdi holds the first
    // argument.
    const bool receiving = ::ptrace(PTRACE_GETREGS, tid, nullptr, &registers) == 0 &&
                           static_cast<long>(registers.orig_rax) == SYS_recvfrom &&
                           static_cast<int>(registers.rdi) == fd;
    if (!receiving) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return false;
    }
    // Recorded only once confirmed, so Count and LetGo cover just the threads held stopped.
    stopped_.push_back(tid);
    return true;
}

}  // namespace Share::Test
