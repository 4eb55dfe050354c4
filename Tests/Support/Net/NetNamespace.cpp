// Network namespaces that a test makes for itself, linked by veth pairs, and their clean-up.
#include "NetNamespace.h"

#include "Support/Command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace TestSupport {

namespace {

// Creates network namespaces through the ip command, joins them with veth pairs and deletes them
// again. The process id in a namespace's name lets a later test process find and remove what a
// dead one left behind, which happens once, before the first namespace is made. Work inside a
// namespace is done by a thread that has entered it or by a child process, while ip is told the
// namespace by name. Links are configured first and brought up afterwards, because bringing them
// up starts the address set-up.
constexpr const char* kPrefix = "pondrell-";
constexpr const char* kNetnsFolder = "/run/netns";

std::vector<std::string> KitNamespaceNames() {
    std::vector<std::string> names;
    DIR* folder = ::opendir(kNetnsFolder);
    // Without the folder there are no named namespaces, so an empty list is the right answer.
    if (folder == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (name.rfind(kPrefix, 0) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(folder);
    return names;
}

// "pondrell-<pid>-<n>": the pid of the test process that made it.
pid_t OwnerOf(const std::string& name) {
    const auto start = std::string(kPrefix).size();
    const auto dash = name.find('-', start);
    try {
        // For "pondrell-1234-0" the number starts at 9 and the dash is at 13, which gives 1234. A
        // name without a number there yields 0, which RemoveLeftovers treats as having no owner.
        return static_cast<pid_t>(std::stol(name.substr(start, dash - start)));
    } catch (...) {
        return 0;
    }
}

// Removes namespaces whose test process no longer runs (it crashed or was killed
// before its destructors ran). Namespaces of tests running in parallel stay.
void RemoveLeftovers() {
    for (const auto& name : KitNamespaceNames()) {
        const pid_t owner = OwnerOf(name);
        // Signal 0 only asks whether the process exists. Other errors, such as a lack of
        // permission, mean that it does, so its namespace stays. Zero and negative values are
        // sorted out first, as kill would take them for process groups.
        if (owner <= 0 || (::kill(owner, 0) != 0 && errno == ESRCH)) {
            RunCommand({"ip", "netns", "delete", name});
        }
    }
}

std::string NextName() {
    // The counter separates names within a process and the pid separates processes. OwnerOf
    // depends on this layout.
    static std::atomic<unsigned> counter{0};
    return kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

void WriteSysctl(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value;
    // The kernel can reject the value only when it is really written, so the buffer goes out
    // before the check.
    file.flush();
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Tries the real operations once on throw-away namespaces and returns the error text, or an empty
// string when all of them work.
std::string ProbeNamespaces() {
    if (::geteuid() != 0) {
        return "network namespace tests need root";
    }
    try {
        NetNamespace first;
        NetNamespace second;
        ConnectVeth(first, "probe0", second, "probe1");
        first.AddDummy("probe2");
    } catch (const std::exception& error) {
        return std::string("the kernel refuses network namespaces, veth or dummy links: ") + error.what();
    }
    return {};
}

}  // namespace

std::string NetNamespaceUnavailableReason() {
    static const std::string reason = ProbeNamespaces();
    return reason;
}

NetNamespace::NetNamespace() {
    static std::once_flag sweep;
    std::call_once(sweep, RemoveLeftovers);
    name_ = NextName();
    RunCommandOrThrow({"ip", "netns", "add", name_});
    // The destructor does not run for an object whose constructor throws, so the namespace is
    // deleted here.
    try {
        Run([this] {
            // New links copy "default", so they start without duplicate address detection. "all"
            // must be 0 too, because the higher of it and the link's own value counts; SetDad can
            // still turn on a single link.
            WriteSysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
            WriteSysctl("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
        });
        SetUp("lo");
    } catch (...) {
        RunCommand({"ip", "netns", "delete", name_});
        throw;
    }
}

NetNamespace::~NetNamespace() { RunCommand({"ip", "netns", "delete", name_}); }

std::string NetNamespace::Ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommandOrThrow(argv);
}

void NetNamespace::AddDummy(const std::string& link) const {
    // Kernels built without the dummy driver still have ifb, which drops everything it
    // is given to send (nothing redirects into it) and is also an ARP-less Ethernet link.
    const CommandResult dummy =
        RunCommand({"ip", "-n", name_, "link", "add", link, "type", "dummy"});
    // If ifb fails as well, Ip throws.
    if (dummy.exitCode != 0) {
        Ip({"link", "add", link, "type", "ifb"});
    }
    SetUp(link);
}

void NetNamespace::AddAddress(const std::string& link, const std::string& cidr) const {
    Ip({"-6", "addr", "add", cidr, "dev", link, "nodad"});
}

void NetNamespace::SetUp(const std::string& link) const { Ip({"link", "set", link, "up"}); }

// Call it after the link exists, as its folder appears with it, and before SetUp, since the
// link-local address is checked when the link comes up.
void NetNamespace::SetDad(const std::string& link, bool on) const {
    Run([&] {
        const std::string folder = "/proc/sys/net/ipv6/conf/" + link + "/";
        // Each probe takes a second, so thirty keep a new address tentative long enough
        // for a test to see it.
        WriteSysctl(folder + "dad_transmits", on ? "30" : "1");
        WriteSysctl(folder + "accept_dad", on ? "1" : "0");
    });
}

std::uint32_t NetNamespace::IndexOf(const std::string& link) const {
    const std::string output = Ip({"-o", "link", "show", "dev", link});
    try {
        // The output starts like "3: va@if2: ...", so the text before the first colon is the
        // index.
        return static_cast<std::uint32_t>(std::stoul(output.substr(0, output.find(':'))));
    } catch (const std::exception&) {
        throw std::runtime_error("no index for " + link + " in: " + output);
    }
}

// Polls because the kernel adds the address shortly after the link comes up. It may still be
// tentative when returned; WaitNoTentative covers that.
std::string NetNamespace::LinkLocalAddress(const std::string& link) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string output = Ip({"-6", "-o", "addr", "show", "dev", link, "scope", "link"});
        const auto start = output.find("inet6 ");
        if (start != std::string::npos) {
            const auto begin = start + 6;
            return output.substr(begin, output.find('/', begin) - begin);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no link-local address on " + link + " in " + name_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool NetNamespace::WaitNoTentative(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the clock is checked, so even a zero time-out gets one look. It covers all
        // links of the namespace.
        if (Ip({"-6", "-o", "addr", "show", "tentative"}).empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void NetNamespace::Enter() const {
    const int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + Path());
    }
    // Moves only the calling thread, and nothing here moves it back, so call it on a thread meant
    // for this namespace.
    const int entered = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (entered != 0) {
        throw std::runtime_error("cannot enter " + name_);
    }
}

std::thread NetNamespace::StartThread(std::function<void()> fn) const {
    // The thread uses this object to enter, so the object must outlive that step. An exception
    // that leaves the thread ends the program.
    return std::thread([this, fn = std::move(fn)] {
        Enter();
        fn();
    });
}

ChildProcess NetNamespace::Spawn(const std::vector<std::string>& argv, std::optional<std::string> hostName) const {
    return ChildProcess(argv, ChildOptions{Path(), std::move(hostName)});
}

void ConnectVeth(const NetNamespace& a, const std::string& linkA, const NetNamespace& b,
                 const std::string& linkB, bool dadOn) {
    // The peer is created directly in the other namespace, so it never appears in the first one.
    a.Ip({"link", "add", linkA, "type", "veth", "peer", "name", linkB, "netns", b.Name()});
    // Must come before the links go up, or their first addresses would skip the detection.
    if (dadOn) {
        a.SetDad(linkA, true);
        b.SetDad(linkB, true);
    }
    a.SetUp(linkA);
    b.SetUp(linkB);
}

LinkedHosts::LinkedHosts() {
    ConnectVeth(a, "va", b, "vb");
    addressA = a.LinkLocalAddress("va");
    addressB = b.LinkLocalAddress("vb");
    // Each index is valid only in its own namespace; the two ends may well have different numbers.
    indexA = a.IndexOf("va");
    indexB = b.IndexOf("vb");
}

bool LinkedHosts::AddAddresses(const std::vector<std::string>& onA, const std::vector<std::string>& onB) {
    // The prefix length is added here, so callers pass bare addresses.
    for (const auto& address : onA) a.AddAddress("va", address + "/64");
    for (const auto& address : onB) b.AddAddress("vb", address + "/64");
    return a.WaitNoTentative() && b.WaitNoTentative();
}

// Matches by prefix alone, so it also lists namespaces of other test processes running now.
std::vector<std::string> ExistingKitNamespaces() { return KitNamespaceNames(); }

}  // namespace TestSupport
