/*
 * Puts a machine configuration file into one state after another and checks what two readers make
 * of it. For each case the path is cleared, the case's lambda lays out the file, and
 * ReadMachineString and ReadVirtualDisplayDriverFolder then read the same path. The first reports
 * each failure as a code; the second answers with the default folder for code 2 and for an empty
 * value, and passes the other codes on. The files have to belong to root, so the test is skipped
 * for other users.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Platform/Settings/MachineConfiguration.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Platform::Settings;

// The explicit chmod makes the mode independent of the umask, so a case that is not about
// permissions cannot fail because of them.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0644);
}

// Has to name the same section as kVirtualDisplayDriverSection, or the cases built on it would end
// up as a missing section.
std::string Section(const std::string& body) {
    return "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\n" + body;
}

TEST(MachineConfigurationTests, VddPathCodesAndFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine configuration must be owned by root";
    const TestSupport::TempFolder folder("pondrell-machine");
    const fs::path conf = folder / "machine.conf";
    // The two sides of the length limit: exactly kMaxMachineStringChars is read back whole, and
    // one character more, the leading slash below, gives 234.
    const std::string longPath(kMaxMachineStringChars, 'x');
    const std::string longerPath = "/" + std::string(kMaxMachineStringChars, 'x');

    // A missing file, section and value share code 2, and the folder read turns that into success.
    // A wrong type, an overlong value and a line without "=" keep codes of their own.
    const struct Case {
        const char* name;
        std::function<void()> prepare;
        int code;
        std::string value;
        std::string folder;  // empty: the folder read fails with the code
    } cases[] = {
        {"value set", [&] { WriteFile(conf, Section("VDDPATH=sz:/opt/vdd\n")); }, 0, "/opt/vdd", "/opt/vdd"},
        {"longest value", [&] { WriteFile(conf, Section("VDDPATH=sz:" + longPath + "\n")); }, 0, longPath,
         longPath},
        {"empty value", [&] { WriteFile(conf, Section("VDDPATH=sz:\n")); }, 0, "",
         kDefaultVirtualDisplayDriverFolder},
        {"missing file", [&] { fs::remove(conf); }, 2, "", kDefaultVirtualDisplayDriverFolder},
        {"missing section", [&] { WriteFile(conf, "[SOFTWARE\\Other]\nVDDPATH=sz:/x\n"); }, 2, "",
         kDefaultVirtualDisplayDriverFolder},
        {"missing value", [&] { WriteFile(conf, Section("Other=sz:/x\n")); }, 2, "",
         kDefaultVirtualDisplayDriverFolder},
        {"dword", [&] { WriteFile(conf, Section("VDDPATH=dword:7\n")); }, 1630, "", ""},
        {"too long", [&] { WriteFile(conf, Section("VDDPATH=sz:" + longerPath + "\n")); }, 234, "", ""},
        {"garbage", [&] { WriteFile(conf, Section("VDDPATH\n")); }, 13, "", ""},
        {"group-writable",
         [&] {
             // The content is valid and the file starts as 0644, so the added group write bit is
             // the one cause of code 5.
             WriteFile(conf, Section("VDDPATH=sz:/x\n"));
             ::chmod(conf.c_str(), 0664);
         },
         5, "", ""},
        {"other-writable",
         [&] {
             WriteFile(conf, Section("VDDPATH=sz:/x\n"));
             ::chmod(conf.c_str(), 0646);
         },
         5, "", ""},
        {"not root's",
         [&] {
             // Mode and content stay acceptable; the owner alone changes.
             WriteFile(conf, Section("VDDPATH=sz:/x\n"));
             ASSERT_EQ(::chown(conf.c_str(), 1234, 0), 0);
         },
         5, "", ""},
        {"symbolic link",
         [&] {
             // The target would be accepted if read directly, so it is the link itself that is
             // refused.
             WriteFile(folder / "real.conf", Section("VDDPATH=sz:/x\n"));
             fs::remove(conf);
             fs::create_symlink(folder / "real.conf", conf);
         },
         5, "", ""},
        {"a folder",
         [&] {
             fs::remove(conf);
             fs::create_directory(conf);
         },
         5, "", ""},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // An earlier case may have left a folder or a link here. remove_all handles both and
        // removes a link without following it.
        fs::remove_all(conf, ignored);
        c.prepare();
        // A leftover value shows that the reader overwrites its output on failure too: a missing
        // file must leave it empty, not "stale".
        std::string value = "stale";
        EXPECT_EQ(ReadMachineString(conf, kVirtualDisplayDriverSection, kVddPathValue, value), c.code)
            << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        std::string driverFolder;
        // Where a folder is expected, the code must be 0 even if the first read failed: a missing
        // file gives 2 above and 0 here.
        EXPECT_EQ(ReadVirtualDisplayDriverFolder(conf, driverFolder), c.folder.empty() ? c.code : 0)
            << c.name;
        EXPECT_EQ(driverFolder, c.folder) << c.name;
    }
}

}  // namespace
