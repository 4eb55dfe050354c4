// The driver package reader: the INF syntax it takes and what makes a package install the
// virtual display driver.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "DriverInstaller/DriverPackage.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"

namespace {

using namespace DriverInstaller;
using namespace std::chrono_literals;

// A header that is valid by itself. It leaves [Version] open, so a case can add a key such as
// ClassGuid or Provider right after it.
constexpr char kVersion[] = "[Version]\nSignature=\"$Windows NT$\"\nClass=Display\n";

// The wanted hardware ID and driver name stay fixed, so the cases differ in their text alone.
std::uint32_t Check(const std::string& text) {
    return CheckDriverPackageText(text, kVirtualDisplayHardwareId, kVirtualDisplayDriverName);
}

struct PackageCase {
    const char* name;
    std::string text;
    std::uint32_t result;
};

// GoogleTest finds this by argument type and shows the case's name in place of the raw bytes of
// the struct.
void PrintTo(const PackageCase& c, std::ostream* out) { *out << c.name; }

class DriverPackageText : public testing::TestWithParam<PackageCase> {};

TEST_P(DriverPackageText, IsReadAsAnInf) { EXPECT_EQ(Check(GetParam().text), GetParam().result) << GetParam().text; }

// Ends inside [Models], so the line a case appends is read as a model entry. "M=Models" is what
// makes that section count: without a manufacturer entry naming it, its models are not found.
const std::string kModels = "[Manufacturer]\nM=Models\n[Models]\n";

// Broken syntax gives kErrorGeneralSyntax, a missing or wrong signature or class
// kErrorWrongInfStyle, and a readable display package without the wanted model
// kErrorNoCompatibleDrivers. In a model line the first value is the install section and only those
// after it are hardware IDs: "%N% = Install , PCI\X, Root\ZelVDD" matches by its second ID, with N
// looked up in [Strings], while "=Root\ZelVDD" alone names no ID. IDs match in any case, the
// driver name only as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverPackageText,
    testing::Values(
        PackageCase{"the shipped package", TestSupport::ReadTextFile(PONDRELL_DRIVER_PACKAGE), 0},
        // Section names, keys, the class and the hardware ID in any case; the name as a quoted key.
        PackageCase{"literal names in other cases",
                    "[version]\nSIGNATURE=$Chicago$\nclass=display\n[MANUFACTURER]\nM=models\n[Models]\n"
                    "\"Virtual Display Driver\"=Install,root\\zelvdd\n",
                    0},
        PackageCase{"BOM, CR LF, comments and ';' in quotes",
                    "\xEF\xBB\xBF; head\r\n[Version] ; c\r\nSignature=\"$Windows NT$\"\r\nClass=Display\r\n"
                    "[Manufacturer]\r\n%P%=Models\r\n[Models]\r\n  %N% = Install , PCI\\X, Root\\ZelVDD ; ids\r\n"
                    "[Strings]\r\nN=\"Virtual Display Driver\"\r\nP=\"A;B\"\r\n",
                    0},
        PackageCase{"a section continued further down",
                    std::string(kVersion) + kModels + "Other=Install, PCI\\X\n[Strings]\nX=1\n[Models]\n"
                                                      "%N%=Install, Root\\ZelVDD\n[Strings]\nN=Virtual Display Driver\n",
                    0},
        PackageCase{"the name in another case", std::string(kVersion) + kModels + "virtual display driver=I, Root\\ZelVDD\n",
                    kErrorNoCompatibleDrivers},
        PackageCase{"the hardware ID as the install section",
                    std::string(kVersion) + kModels + "Virtual Display Driver=Root\\ZelVDD\n", kErrorNoCompatibleDrivers},
        PackageCase{"an undefined name token", std::string(kVersion) + kModels + "%Missing%=I, Root\\ZelVDD\n",
                    kErrorNoCompatibleDrivers},
        PackageCase{"a quote written twice is one",
                    std::string(kVersion) + kModels + "\"Virtual \"\"Display\"\" Driver\"=I, Root\\ZelVDD\n",
                    kErrorNoCompatibleDrivers},
        PackageCase{"no models section", std::string(kVersion) + "[Manufacturer]\nM=Models\n", kErrorNoCompatibleDrivers},
        PackageCase{"no manufacturer", std::string(kVersion) + "[Models]\nVirtual Display Driver=I, Root\\ZelVDD\n",
                    kErrorNoCompatibleDrivers},
        PackageCase{"another class GUID",
                    std::string(kVersion) + "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\n" + kModels +
                        "Virtual Display Driver=I, Root\\ZelVDD\n",
                    kErrorWrongInfStyle},
        PackageCase{"no signature", "[Version]\nClass=Display\n" + kModels + "Virtual Display Driver=I, Root\\ZelVDD\n",
                    kErrorWrongInfStyle},
        PackageCase{"empty", "", kErrorWrongInfStyle},
        PackageCase{"an entry before any section", "Signature=\"$Windows NT$\"\n", kErrorGeneralSyntax},
        PackageCase{"an unclosed quote", std::string(kVersion) + "Provider=\"Pondrell\n", kErrorGeneralSyntax},
        PackageCase{"an unclosed section name", std::string(kVersion) + "[Models\n", kErrorGeneralSyntax},
        PackageCase{"text after a section name", std::string(kVersion) + "[Models] x\n", kErrorGeneralSyntax},
        PackageCase{"a NUL byte", std::string(kVersion) + std::string(1, '\0'), kErrorGeneralSyntax}));

TEST(DriverPackageFile, OnlyARegularFileOfAtMost64KiBIsRead) {
    TestSupport::TempFolder folder("pondrell-package");
    // Takes the same ID and name as the text cases, so a result other than 0 comes from the file
    // itself.
    const auto check = [](const std::filesystem::path& path) {
        return CheckDriverPackage(path.string(), kVirtualDisplayHardwareId, kVirtualDisplayDriverName);
    };
    EXPECT_EQ(check(PONDRELL_DRIVER_PACKAGE), 0u);
    EXPECT_EQ(check(folder / "missing.inf"), 2u);
    // A folder can be opened for reading, so it has to be told apart by its type; it gets the same
    // code as a missing file.
    EXPECT_EQ(check(folder.Path()), 2u) << "a folder";

    // A package padded with comments to just the limit is read; one byte more is refused unread.
    std::string text = TestSupport::ReadTextFile(PONDRELL_DRIVER_PACKAGE);
    // The 2 stands for the semicolon and the line end around the padding. With a limit of 65536
    // and a package of 1000 bytes, 64534 x's are added: 1000 + 1 + 64534 + 1 = 65536. The package
    // must be at least 2 bytes below the limit, or the unsigned subtraction wraps around.
    text += ";" + std::string(kMaxPackageBytes - text.size() - 2, 'x') + "\n";
    TestSupport::WriteTextFile(folder / "limit.inf", text);
    EXPECT_EQ(check(folder / "limit.inf"), 0u);
    TestSupport::WriteTextFile(folder / "large.inf", text + "\n");
    EXPECT_EQ(check(folder / "large.inf"), kErrorFileTooLarge);

    // A FIFO nobody writes to would block a plain open and read.
    ASSERT_EQ(::mkfifo((folder / "fifo.inf").c_str(), 0600), 0);
    // Runs on a thread of its own, so that a check that blocks can be noticed after 20 s.
    auto fifo = std::async(std::launch::async, [&] { return check(folder / "fifo.inf"); });
    // The future from std::async waits for its thread when it is destroyed, so a blocked reader
    // must be released before FAIL returns, or the test would hang there. O_NONBLOCK keeps this
    // open from blocking in turn when no reader is left.
    if (fifo.wait_for(20s) != std::future_status::ready) {
        // A writer that comes and goes lets a blocked reader end.
        ::close(::open((folder / "fifo.inf").c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the check hung on a FIFO";
    }
    // A FIFO gets the same code as a folder or a missing file.
    EXPECT_EQ(fifo.get(), 2u);
}

}  // namespace
