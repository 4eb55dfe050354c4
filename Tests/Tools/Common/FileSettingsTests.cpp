/*
 * Exercises the settings editor on real files in a temporary folder, running as root. The fixture
 * writes a template; a test arranges a target file, calls Apply and then checks the result and
 * what is left on disk. Edits must keep the first backup and leave no temporary file behind, and
 * refusals must leave the target's bytes alone. A substitute for the system calls lets one test
 * fail the rename step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Common/DriverSettings.h"
#include "Support/CaseName.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"

namespace {

namespace fs = std::filesystem;

const std::string kListed =
    "<vdd_settings>\n  <resolutions>\n    <resolution><width>1920</width><height>1080</height>"
    "<refresh_rate>60</refresh_rate></resolution>\n  </resolutions>\n</vdd_settings>\n";
// The size is there but 144 is its only rate, so asking for 60 needs an edit, and a write that got
// past a refusal would show.
const std::string kOnly144 =
    "<vdd_settings><resolutions><resolution><width>1920</width><height>1080</height>"
    "<refresh_rate>144</refresh_rate></resolution></resolutions></vdd_settings>";

bool HasTemporaryFile(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") return true;
    }
    return false;
}

class FileSettingsApply : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. The ownership checks below expect
        // user 0.
        if (::geteuid() != 0) GTEST_SKIP() << "the settings editor runs as root";
        TestSupport::WriteTextFile(templatePath_, kListed);
    }

    int Apply(const fs::path& target, DisplayControl::DisplayMode mode, bool& changed,
              const VddSettings::IFileCalls& calls = VddSettings::SystemFileCalls()) {
        // Starting from true means that a false seen by the caller was written by the editor.
        changed = true;
        return MakeFileSettings(target, templatePath_, calls)->Apply(mode, &changed);
    }

    // Must stay ahead of the paths below: members are initialised in declaration order, and the
    // paths are built from this folder.
    TestSupport::TempFolder temp_{"pondrell-vdd-settings"};
    fs::path templatePath_ = temp_ / "install/Drivers/VDD/vdd_settings.xml";
    fs::path folder_ = temp_ / "vdd";
    fs::path target_ = folder_ / "vdd_settings.xml";
    fs::path backup_ = folder_ / "vdd_settings.xml.pondrell.bak";
};

TEST_F(FileSettingsApply, LeavesAFileThatListsTheModeUntouched) {
    TestSupport::WriteTextFile(target_, kListed);
    // The inode number shows a replacement by rename, and the modification time to the nanosecond
    // shows a rewrite in place. Comparing the text alone would miss a write of the same bytes.
    struct stat before {};
    ASSERT_EQ(::stat(target_.c_str(), &before), 0);

    bool changed = true;
    EXPECT_EQ(Apply(target_, {1920, 1080, 60}, changed), 0);
    EXPECT_FALSE(changed);

    struct stat after {};
    ASSERT_EQ(::stat(target_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(FileSettingsApply, WritesAMissingFileFromTheTemplateAndKeepsTheFirstBackup) {
    bool changed = false;
    // Neither the file nor its folder exists yet, so this call has to make the folder too.
    ASSERT_EQ(Apply(target_, {1920, 1080, 60}, changed), 0);
    EXPECT_TRUE(changed) << "a missing file is written even when the template lists the mode";
    EXPECT_EQ(TestSupport::ReadTextFile(target_), kListed);
    EXPECT_EQ(TestSupport::ReadTextFile(backup_), kListed);

    ASSERT_EQ(Apply(target_, {2560, 1440, 60}, changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_NE(TestSupport::ReadTextFile(target_).find("<width>2560</width><height>1440</height><refresh_rate>60</refresh_rate>"),
              std::string::npos);
    EXPECT_EQ(TestSupport::ReadTextFile(backup_), kListed);

    // Puts a different file in place without going through the editor. The missing rate is added
    // after 144 within the same resolution, and the backup still holds the template's text, not
    // this file's.
    TestSupport::WriteTextFile(target_, kOnly144);
    ASSERT_EQ(Apply(target_, {1920, 1080, 60}, changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_NE(TestSupport::ReadTextFile(target_).find("<refresh_rate>144</refresh_rate><refresh_rate>60</refresh_rate>"),
              std::string::npos);
    EXPECT_EQ(TestSupport::ReadTextFile(backup_), kListed) << "the backup of the first edit is never replaced";
    EXPECT_FALSE(HasTemporaryFile(folder_));
}

// One scene in which the editor must refuse to act, with the mode asked for and the exact result
// expected.
struct RefusalCase {
    std::string name;
    // Sets the scene in the test's folder and gives the target to edit.
    std::function<fs::path(const fs::path& temp, const fs::path& templatePath)> arrange;
    DisplayControl::DisplayMode mode;
    int result;
};

class FileSettingsRefusal : public FileSettingsApply, public testing::WithParamInterface<RefusalCase> {};

TEST_P(FileSettingsRefusal, ChangesNothing) {
    const fs::path target = GetParam().arrange(temp_.Path(), templatePath_);
    // Reading is limited to regular files, since opening the FIFO would wait for a writer and a
    // folder has no text. The check follows symbolic links, so for SymbolicLinkFile this is the
    // text of elsewhere.xml.
    const std::string before = fs::is_regular_file(target) ? TestSupport::ReadTextFile(target) : "";
    bool changed = true;
    EXPECT_EQ(Apply(target, GetParam().mode, changed), GetParam().result);
    EXPECT_FALSE(changed);
    // A file created where there was none would be compared with the empty text here and fail.
    if (fs::is_regular_file(target)) {
        EXPECT_EQ(TestSupport::ReadTextFile(target), before);
    }
    EXPECT_FALSE(fs::exists(fs::path(target).concat(".pondrell.bak")));
}

const DisplayControl::DisplayMode kMode{1920, 1080, 60};

// Paths that are not plain absolute ones, and folders or targets of the wrong kind, give 5. Size,
// content, mode and a missing template have results of their own.
INSTANTIATE_TEST_SUITE_P(
    Scenes, FileSettingsRefusal,
    testing::Values(
        RefusalCase{"RelativePath", [](const fs::path&, const fs::path&) { return fs::path("vdd/vdd_settings.xml"); },
                    kMode, 5},
        RefusalCase{"DotDotPart",
                    [](const fs::path& temp, const fs::path&) {
                        fs::create_directories(temp / "vdd");
                        // Joined as text, which keeps the path exactly as spelled. The folder
                        // exists and the path would resolve, so the .. part alone gets it refused.
                        return fs::path(temp.string() + "/vdd/../vdd/vdd_settings.xml");
                    },
                    kMode, 5},
        RefusalCase{"DotPart",
                    [](const fs::path& temp, const fs::path&) { return fs::path(temp.string() + "/./vdd_settings.xml"); },
                    kMode, 5},
        RefusalCase{"DoubledSeparator",
                    [](const fs::path& temp, const fs::path&) { return fs::path(temp.string() + "//vdd_settings.xml"); },
                    kMode, 5},
        RefusalCase{"WindowsStylePath",
                    [](const fs::path&, const fs::path&) { return fs::path("C:\\VirtualDisplayDriver\\vdd_settings.xml"); },
                    kMode, 5},
        RefusalCase{"SymbolicLinkInTheChain",
                    [](const fs::path& temp, const fs::path&) {
                        // The file behind the link is a plain one that needs an edit, so the
                        // linked folder on the way is the sole cause of the refusal.
                        TestSupport::WriteTextFile(temp / "real/vdd_settings.xml", kOnly144);
                        fs::create_directory_symlink(temp / "real", temp / "link");
                        return temp / "link/vdd_settings.xml";
                    },
                    kMode, 5},
        RefusalCase{"FileInPlaceOfAFolder",
                    [](const fs::path& temp, const fs::path&) {
                        TestSupport::WriteTextFile(temp / "plain", "x");
                        return temp / "plain/vdd_settings.xml";
                    },
                    kMode, 5},
        RefusalCase{"SymbolicLinkFile",
                    [](const fs::path& temp, const fs::path&) {
                        TestSupport::WriteTextFile(temp / "elsewhere.xml", kOnly144);
                        fs::create_directories(temp / "vdd");
                        fs::create_symlink(temp / "elsewhere.xml", temp / "vdd/vdd_settings.xml");
                        return temp / "vdd/vdd_settings.xml";
                    },
                    kMode, 5},
        RefusalCase{"HardLinkedFile",
                    [](const fs::path& temp, const fs::path&) {
                        TestSupport::WriteTextFile(temp / "vdd/vdd_settings.xml", kOnly144);
                        // The second name raises the link count to two. Both names stand for one
                        // inode, so an edit in place would reach second-name.xml as well.
                        fs::create_hard_link(temp / "vdd/vdd_settings.xml", temp / "second-name.xml");
                        return temp / "vdd/vdd_settings.xml";
                    },
                    kMode, 5},
        RefusalCase{"FolderInPlaceOfTheFile",
                    [](const fs::path& temp, const fs::path&) {
                        fs::create_directories(temp / "vdd/vdd_settings.xml");
                        return temp / "vdd/vdd_settings.xml";
                    },
                    kMode, 5},
        RefusalCase{"FifoInPlaceOfTheFile",
                    [](const fs::path& temp, const fs::path&) {
                        // Only the folder is made here; the FIFO then takes the file's name. A
                        // blocking open for reading would hang instead of returning 5.
                        fs::create_directories(temp / "vdd");
                        ::mkfifo((temp / "vdd/vdd_settings.xml").c_str(), 0644);
                        return temp / "vdd/vdd_settings.xml";
                    },
                    kMode, 5},
        RefusalCase{"FileOfOneMebibyteAndOneByte",
                    [](const fs::path& temp, const fs::path&) {
                        // 1024 * 1024 + 1 is 1048577 bytes. Blanks are no XML document either, so
                        // getting 223 and not 1610 shows that the size is judged first.
                        TestSupport::WriteTextFile(temp / "vdd/vdd_settings.xml", std::string(1024 * 1024 + 1, ' '));
                        return temp / "vdd/vdd_settings.xml";
                    },
                    kMode, 223},
        RefusalCase{"DocumentType",
                    [](const fs::path& temp, const fs::path&) {
                        TestSupport::WriteTextFile(temp / "vdd/vdd_settings.xml", "<!DOCTYPE vdd_settings>" + kOnly144);
                        return temp / "vdd/vdd_settings.xml";
                    },
                    kMode, 1610},
        RefusalCase{"InvalidMode",
                    [](const fs::path& temp, const fs::path&) {
                        TestSupport::WriteTextFile(temp / "vdd/vdd_settings.xml", kOnly144);
                        return temp / "vdd/vdd_settings.xml";
                    },
                    DisplayControl::DisplayMode{1920, 1080, 59}, 87},
        RefusalCase{"TargetAndTemplateMissing",
                    [](const fs::path& temp, const fs::path& templatePath) {
                        // Takes away the template that SetUp wrote. With no target either, there
                        // is no text to start from.
                        fs::remove(templatePath);
                        return temp / "vdd/vdd_settings.xml";
                    },
                    kMode, 2}),
    TestSupport::ByName{});

// The system's calls, with the rename failing as a full or read-only disk would make it.
class FailingRename final : public VddSettings::IFileCalls {
public:
    // Opening, making folders and unlinking go to the real calls, so the editor reaches the rename
    // with real files on disk and can clean up after it.
    int OpenAt(int folderFd, const char* name, int flags, mode_t mode) const override {
        return VddSettings::SystemFileCalls().OpenAt(folderFd, name, flags, mode);
    }
    int MkdirAt(int folderFd, const char* name, mode_t mode) const override {
        return VddSettings::SystemFileCalls().MkdirAt(folderFd, name, mode);
    }
    int RenameAt(int, const char*, const char*) const override {
        // Fails the way the real call does: errno is set first, then -1 is returned, so the caller
        // can read the reason.
        errno = EROFS;
        return -1;
    }
    int UnlinkAt(int folderFd, const char* name) const override {
        return VddSettings::SystemFileCalls().UnlinkAt(folderFd, name);
    }
};

TEST_F(FileSettingsApply, AFailedRenameLeavesTheFileAsItWasAndNoTemporaryFile) {
    TestSupport::WriteTextFile(target_, kOnly144);
    bool changed = true;
    // The temporary FailingRename lives until the end of this statement, which covers the whole
    // Apply call. The EROFS from the rename comes out as 19.
    EXPECT_EQ(Apply(target_, {1920, 1080, 60}, changed, FailingRename()), 19);
    EXPECT_FALSE(changed);
    EXPECT_EQ(TestSupport::ReadTextFile(target_), kOnly144);
    EXPECT_FALSE(HasTemporaryFile(folder_));
}

TEST_F(FileSettingsApply, MakesRootOwnedFoldersAndFilesWhateverTheUmask) {
    // Under this mask a folder made with 0755 would come out as 0700 and a file made with 0644 as
    // 0600, so the modes expected below show that the mask has no say.
    const mode_t previous = ::umask(077);
    const fs::path target = temp_ / "a/b/c/vdd_settings.xml";
    bool changed = false;
    // The result is checked only after the mask is restored: a failing ASSERT returns at once and
    // would leave 077 in force for the rest of the process.
    const int result = Apply(target, {1920, 1080, 60}, changed);
    ::umask(previous);
    ASSERT_EQ(result, 0);

    for (const fs::path& path : {temp_ / "a", temp_ / "a/b", temp_ / "a/b/c"}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u) << path;
        EXPECT_EQ(status.st_uid, 0u) << path;
    }
    for (const fs::path& path : {target, fs::path(target).concat(".pondrell.bak")}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u) << path;
        EXPECT_EQ(status.st_uid, 0u) << path;
    }
}

TEST_F(FileSettingsApply, KeepsTheOwnerAndModeOfFoldersThatExist) {
    fs::create_directories(folder_);
    // Mode 0700 differs from the 0755 of a folder the editor makes, and group 4 from root's group
    // 0, so a reset of either would show.
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 0, 4), 0);
    bool changed = false;
    ASSERT_EQ(Apply(target_, {1920, 1080, 60}, changed), 0);
    struct stat status {};
    ASSERT_EQ(::stat(folder_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_gid, 4u);
}

}  // namespace
