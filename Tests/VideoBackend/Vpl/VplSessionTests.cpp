/*
 * Tests how the oneVPL dispatcher is found and how a session picks an implementation and cleans
 * up. The library tests steer the search with scoped folder overrides and plant decoys that leave
 * a marker file if they are loaded. The session tests script a fake dispatcher, open a VplSession
 * and then compare the fake's counters, so that every load, session and description is accounted
 * for on success and on failure. Two tests use the system's own dispatcher and skip where it is
 * absent or where real hardware answers. The thread tests open sessions concurrently and join
 * before reading any result.
 */
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeDispatcher.h"
#include "FakeVplControl.h"
#include "Platform/Library/SharedLibrary.h"
#include "VideoBackend/Vpl/VplLibrary.h"
#include "VideoBackend/Vpl/VplPlatform.h"
#include "VideoBackend/Vpl/VplSession.h"

// POSIX leaves this declaration to the program. It is read below to pass the parent's environment
// on to a child process.
extern char** environ;

namespace fs = std::filesystem;
using namespace VideoBackend::windows::video;
using namespace VplTest;

TEST(VplLibrary, NoDispatcherInAnyFolderFailsWithItsText) {
    const fs::path empty = makeTempFolder("empty");
    // The first member is the program folder, the second the list of system folders. Both name the
    // empty folder, so a dispatcher installed on the machine cannot satisfy the search.
    Platform::ScopedLibraryFolders folders(Platform::LibraryFolders{empty, {empty}});
    EXPECT_EQ(errorOf([] { VplLibrary library; }),
              "Intel oneVPL hardware dispatcher unavailable beside application or in System32");
    fs::remove_all(empty);
}

TEST(VplLibrary, ProgramFolderWinsOverSystemFolder) {
    const fs::path program = makeTempFolder("program");
    const fs::path system = makeTempFolder("system");
    // Both copies come from the same file, so the path of the loaded module is the only thing that
    // tells them apart.
    fs::copy_file(FAKE_VPL_PATH, program / "libvpl.so.2");
    fs::copy_file(FAKE_VPL_PATH, system / "libvpl.so.2");
    {
        // The inner scope ends the library and then the folder override before the second lookup
        // begins with its own folders.
        Platform::ScopedLibraryFolders folders(Platform::LibraryFolders{program, {system}});
        VplLibrary library;
        EXPECT_EQ(library.module.path(), program / "libvpl.so.2");
    }
    {
        Platform::ScopedLibraryFolders folders(Platform::LibraryFolders{makeTempFolder("none"), {system}});
        VplLibrary library;
        EXPECT_EQ(library.module.path(), system / "libvpl.so.2");
    }
    fs::remove_all(program);
    fs::remove_all(system);
}

// Checks that neither the library search nor a relative name reaches the current directory. The
// marker file stands for the decoy having been loaded, so it must be absent at the end.
TEST(VplLibrary, DecoyInWorkingFolderIsNeverLoaded) {
    const fs::path decoy = makeTempFolder("decoy-cwd");
    const fs::path empty = makeTempFolder("empty-cwd");
    fs::copy_file(DECOY_VPL_PATH, decoy / "libvpl.so.2");
    const fs::path marker = decoy / "loaded";
    // Set before any open attempt, because the decoy needs the path at the moment it is loaded.
    setenv("PONDRELL_VPL_DECOY_MARKER", marker.c_str(), 1);
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so the old one is put back before the
    // checks that follow.
    fs::current_path(decoy);
    Platform::ScopedLibraryFolders folders(Platform::LibraryFolders{empty, {empty}});
    EXPECT_FALSE(Platform::SharedLibrary::Open("libvpl.so.2"));
    // A path with a slash would make dlopen look relative to the working directory, where the
    // decoy does exist, so a refusal here cannot be put down to a missing file.
    EXPECT_FALSE(Platform::SharedLibrary::Open("./libvpl.so.2"));
    EXPECT_NE(errorOf([] { VplLibrary library; }), "");
    fs::current_path(previous);
    unsetenv("PONDRELL_VPL_DECOY_MARKER");
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(decoy);
    fs::remove_all(empty);
}

// Runs only inside the child that DecoyOnLibraryPathIsNeverLoaded starts.
TEST(VplLibrary, ChildLoadsWithDefaultFolders) {
    // An ordinary run of all tests skips this one; the parent test sets the variable in the
    // child's environment.
    if (getenv("PONDRELL_VPL_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child process";
    try {
        VplLibrary library;
    } catch (const std::runtime_error&) {
        // Without Debian's dispatcher installed the load fails; either way the decoy must stay untouched.
    }
    SUCCEED();
}

// Uses a child process because the dynamic loader reads LD_LIBRARY_PATH when a program starts;
// changing it in the running test would have no effect on later loads.
TEST(VplLibrary, DecoyOnLibraryPathIsNeverLoaded) {
    const fs::path decoy = makeTempFolder("decoy-ldpath");
    fs::copy_file(DECOY_VPL_PATH, decoy / "libvpl.so.2");
    const fs::path marker = decoy / "loaded";
    // The child is this same test program, run with a filter that selects the one child test.
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + decoy.string(),
                                            "PONDRELL_VPL_DECOY_MARKER=" + marker.string(),
                                            "PONDRELL_VPL_CHILD=1"};
    // Copies the parent's environment but drops any inherited LD_LIBRARY_PATH, since a second
    // entry would make it unclear which value the child uses. The 16 is the length of the prefix
    // including the equals sign.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    // Pointers are taken only once the list of strings is complete. Adding an entry later could
    // move the strings and leave earlier pointers dangling.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=VplLibrary.ChildLoadsWithDefaultFolders";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    // Waiting for the child to end comes before the marker check; otherwise a late load could be
    // missed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(decoy);
}

// An encoder session needs the decode entry point too. The load count of 0 shows that the missing
// function is noticed before the dispatcher is asked for anything, and the module is still
// released.
TEST(VplLibrary, MissingDecodeFunctionDisablesEncoderSessions) {
    FakeDispatcher fake("missing", FAKE_VPL_WITHOUT_DECODE_PATH);
    fake.add(intelHardware("Intel GPU"));
    EXPECT_EQ(errorOf([] { VplSession session(true); }), "oneVPL missing MFXVideoDECODE_DecodeFrameAsync");
    EXPECT_EQ(fake.control().loads, 0);
    EXPECT_FALSE(fake.moduleLeftLoaded());
}

// One row of the session table. Rows are filled by position, so the order of the fields matters.
struct SessionCase {
    const char* name;
    bool encoder;
    std::vector<FakeVplImplementation> implementations;
    // The index at which enumeration returns enumerationStatus in place of an entry; -1 means it
    // does not fail.
    int failEnumerationAt;
    int enumerationStatus;
    // What the opened session reports about its backend, separate from what the implementation
    // claimed when it was enumerated.
    mfxIMPL queryImpl;
    std::string expectedError;  // empty: the session opens
    std::string expectedName;
};

class VplSessionTable : public ::testing::TestWithParam<SessionCase> {};

// Runs one scripted row and checks the outcome and then the balance of the fake's counters. The
// balance must hold in failing rows too, where the constructor throws and the session's destructor
// does not run.
TEST_P(VplSessionTable, OpensOrFailsAndReleasesEverything) {
    const SessionCase& c = GetParam();
    FakeDispatcher fake(c.name);
    for (const auto& implementation : c.implementations) fake.add(implementation);
    fake.control().failEnumerationAt = c.failEnumerationAt;
    fake.control().enumerationStatus = static_cast<mfxStatus>(c.enumerationStatus);
    fake.control().queryImpl = c.queryImpl;

    std::string name;
    // The session lives only inside this lambda, so it is already destroyed when the counters are
    // read. If the constructor throws, name keeps its empty value.
    const std::string error = errorOf([&] {
        VplSession session(c.encoder);
        name = session.implementationName;
        EXPECT_NE(session.session, nullptr);
    });
    EXPECT_EQ(error, c.expectedError);
    EXPECT_EQ(name, c.expectedName);
    const FakeVplControl& control = fake.control();
    EXPECT_EQ(control.loads, 1);
    EXPECT_EQ(control.unloads, control.loads);
    EXPECT_EQ(control.sessionsClosed, control.sessionsCreated);
    // The row with a null description expects one release fewer, as that entry counts as given but
    // has nothing to hand back. It is recognised by the word "empty" in its expected error.
    EXPECT_EQ(control.descriptionsReleased, control.descriptionsGiven - (c.expectedError.find("empty") != std::string::npos ? 1 : 0));
    // Holds for every row, including the one whose first enumeration step fails, so the filters
    // are set before enumeration.
    EXPECT_EQ(control.filtersSet, 3);
    EXPECT_FALSE(fake.moduleLeftLoaded());
}

// Each of these four helpers spoils a single property of an otherwise usable implementation, so a
// rejected row points to the one check that caught it.
FakeVplImplementation softwareOnly() {
    FakeVplImplementation implementation = intelHardware("software");
    implementation.impl = MFX_IMPL_TYPE_SOFTWARE;
    return implementation;
}

// Offered to a decoder session in the table: hardware that can only encode must not be picked for
// decoding.
FakeVplImplementation encoderOnly() {
    FakeVplImplementation implementation = intelHardware("encoder only");
    implementation.decoderCodec = 0;
    return implementation;
}

FakeVplImplementation otherVendor() {
    FakeVplImplementation implementation = intelHardware("other");
    implementation.vendorId = 0x1002;
    return implementation;
}

FakeVplImplementation nullDescription() {
    FakeVplImplementation implementation = intelHardware("null");
    implementation.nullDescription = 1;
    return implementation;
}

// Status -9 in the final message means no candidate got as far as creating a session;
// "createfails" shows -17 instead, from the attempt that failed. In "partial" the first candidate
// only warns of partial acceleration, yet it is passed over for the second. "softwarebackend"
// passes enumeration and is refused by what the open session reports, while "hardware4" shows that
// another hardware number with an extra interface flag is accepted. A failed enumeration step
// stops with its own status and is not taken as the end of the list. The row names become test
// names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Scripted, VplSessionTable,
    ::testing::Values(
        SessionCase{"opens", true, {intelHardware("Intel GPU")}, -1, 0, MFX_IMPL_HARDWARE, "", "Intel GPU"},
        SessionCase{"software", true, {softwareOnly()}, -1, 0, MFX_IMPL_HARDWARE,
                    "No usable Intel D3D11 oneVPL hardware HEVC encoder implementation; last session status=-9", ""},
        SessionCase{"vendor", false, {otherVendor()}, -1, 0, MFX_IMPL_HARDWARE,
                    "No usable Intel D3D11 oneVPL hardware HEVC decoder implementation; last session status=-9", ""},
        SessionCase{"nodecoder", false, {encoderOnly()}, -1, 0, MFX_IMPL_HARDWARE,
                    "No usable Intel D3D11 oneVPL hardware HEVC decoder implementation; last session status=-9", ""},
        SessionCase{"partial", true,
                    {intelHardware("first", MFX_WRN_PARTIAL_ACCELERATION), intelHardware("second")}, -1, 0,
                    MFX_IMPL_HARDWARE, "", "second"},
        SessionCase{"createfails", true, {intelHardware("only", MFX_ERR_DEVICE_FAILED)}, -1, 0, MFX_IMPL_HARDWARE,
                    "No usable Intel D3D11 oneVPL hardware HEVC encoder implementation; last session status=-17",
                    ""},
        SessionCase{"softwarebackend", true, {intelHardware("Intel GPU")}, -1, 0, MFX_IMPL_SOFTWARE,
                    "oneVPL non-hardware backend rejected", ""},
        SessionCase{"hardware4", true, {intelHardware("Intel GPU")}, -1, 0,
                    MFX_IMPL_HARDWARE4 | MFX_IMPL_VIA_VAAPI, "", "Intel GPU"},
        SessionCase{"nulldescription", true, {nullDescription()}, -1, 0, MFX_IMPL_HARDWARE,
                    "oneVPL returned an empty implementation description", ""},
        SessionCase{"badenumeration", true, {intelHardware("Intel GPU")}, 0, MFX_ERR_MEMORY_ALLOC,
                    MFX_IMPL_HARDWARE, "oneVPL implementation enumeration status=-4", ""}),
    [](const ::testing::TestParamInfo<SessionCase>& param) { return std::string(param.param.name); });

TEST(VplSession, UnterminatedNamesAreReadWithinTheirArrays) {
    FakeDispatcher fake("names");
    FakeVplImplementation implementation = intelHardware("");
    // Both arrays are filled to the last byte with no terminator, so reading them as C strings
    // would run past their end. The expected names have exactly the array lengths.
    std::memset(implementation.implName, 'N', sizeof implementation.implName);
    std::memset(implementation.deviceId, 'D', sizeof implementation.deviceId);
    fake.add(implementation);
    VplSession session(true);
    EXPECT_EQ(session.implementationName, std::string(MFX_IMPL_NAME_LEN, 'N'));
    EXPECT_EQ(session.deviceId, std::string(MFX_STRFIELD_LEN, 'D'));
}

// Runs against the installed dispatcher, expecting it to load and then offer no suitable
// implementation.
TEST(VplSession, DebianDispatcherFailsCleanly) {
    const std::vector<fs::path> system = Platform::SystemLibraryFolders();
    bool present = false;
    for (const auto& folder : system) present = present || fs::exists(folder / "libvpl.so.2");
    if (!present) GTEST_SKIP() << "Debian's oneVPL dispatcher (libvpl2) is not installed";
    // The program folder is left empty so that only the system folders can supply the library.
    Platform::ScopedLibraryFolders folders(Platform::LibraryFolders{{}, system});
    std::string error;
    try {
        VplSession session(true);
    } catch (const std::runtime_error& failure) {
        error = failure.what();
    }
    // No error means a session opened, which depends on the machine and leaves nothing to compare.
    if (error.empty()) GTEST_SKIP() << "a real oneVPL hardware implementation answered on this machine";
    EXPECT_EQ(error, "No usable Intel D3D11 oneVPL hardware HEVC encoder implementation; last session status=-9");
}

// A probe thread opens sessions while a share's encoder or decoder opens its own: the
// dispatcher is entered by one of them at a time, and every session is released.
TEST(VplSession, SessionsOpenedOnManyThreadsAtOnceEnterTheDispatcherOneAtATime) {
    FakeDispatcher fake("threads");
    fake.add(intelHardware("Intel GPU"));
    // Long enough to span a sanitizer's slow library load in the thread beside.
    fake.control().setupPauseUs = 10'000;
    constexpr int kThreads = 4;
    constexpr int kSessions = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kSessions; ++i) {
                // Even threads open encoder sessions and odd ones decoder sessions, so both kinds
                // compete for the dispatcher.
                VplSession session(t % 2 == 0);
                EXPECT_NE(session.session, nullptr);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const FakeVplControl& control = fake.control();
    // The pause set above widens the time spent in setup, so threads that were not kept apart
    // would very likely be counted here as overlapping.
    EXPECT_EQ(control.setupOverlaps, 0);
    // Four threads with three sessions each make 12 loads; no session reuses another's.
    EXPECT_EQ(control.loads, kThreads * kSessions);
    EXPECT_EQ(control.unloads, control.loads);
    EXPECT_EQ(control.sessionsClosed, control.sessionsCreated);
}

// The same against Debian's dispatcher and the runtimes it finds on this machine: each open
// fails as a single open of its kind does.
TEST(VplSession, DebianDispatcherOpenedOnFourThreadsAtOnceFailsCleanlyOnEach) {
    const std::vector<fs::path> system = Platform::SystemLibraryFolders();
    bool present = false;
    for (const auto& folder : system) present = present || fs::exists(folder / "libvpl.so.2");
    if (!present) GTEST_SKIP() << "Debian's oneVPL dispatcher (libvpl2) is not installed";
    Platform::ScopedLibraryFolders folders(Platform::LibraryFolders{{}, system});
    // What one open of each kind says, with nothing beside it.
    const auto openOnce = [](bool encoder) -> std::string {
        try {
            VplSession session(encoder);
        } catch (const std::runtime_error& failure) {
            return failure.what();
        } catch (...) {
            return "an exception other than std::runtime_error";
        }
        return "opened";
    };
    // Index 0 is the decoder and 1 the encoder, the same order as outcomes below. These single
    // opens run first, so they show the machine's normal answer, whatever its wording.
    const std::string alone[2] = {openOnce(false), openOnce(true)};
    if (alone[0] == "opened" || alone[1] == "opened") {
        GTEST_SKIP() << "a real oneVPL hardware implementation answered on this machine";
    }

    constexpr int kThreads = 4;
    constexpr int kOpens = 5;
    std::mutex lock;
    std::vector<std::string> outcomes[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The kind is worked out and stored as the thread is created, since t changes as the loop
        // goes on. The rest is captured by reference, which holds because the threads are joined
        // before those variables go away.
        threads.emplace_back([&, encoder = t % 2 == 0] {
            for (int i = 0; i < kOpens; ++i) {
                const std::string outcome = openOnce(encoder);
                // Taken only after the open has finished: it guards the shared lists, and holding
                // it earlier would stop the opens from overlapping.
                const std::lock_guard guard(lock);
                outcomes[encoder ? 1 : 0].push_back(outcome);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int kind = 0; kind < 2; ++kind) {
        // Two threads of each kind with five opens each must give ten copies of the single-open
        // text, so a lost or differing outcome fails the comparison.
        EXPECT_EQ(outcomes[kind], std::vector<std::string>(kThreads / 2 * kOpens, alone[kind]))
            << (kind == 1 ? "encoder" : "decoder");
    }
}
