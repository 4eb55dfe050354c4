// Tests of the About window, its texts and its buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "App/Ui/AboutTexts.h"
#include "App/Ui/AboutWindow.h"
#include "App/Ui/AboutWindowHost.h"
#include "App/Ui/QtTrayShell.h"
#include "App/Tray/TrayIcon.h"
#include "Support/Desktop/FakeTrayShell.h"
#include "Support/LogCapture.h"

namespace {

using Platform::Process::IProcessRunner;
using Platform::Process::ProcessEnd;
using Screen::AboutWindowHost;
using Screen::ITrayShell;

// Records each command line and answers at once with the chosen end.
class RecordingRunner final : public IProcessRunner {
public:
    std::vector<std::vector<std::string>> calls;
    // A clean exit with code 0 unless a test sets another end before it clicks.
    ProcessEnd answer{ProcessEnd::Kind::Exited, 0};

    // Calls done before it returns, so the window has already handled the result when a simulated
    // click comes back, and the tests can check it without spinning an event loop.
    void Run(const std::vector<std::string>& argv, Done done) override {
        calls.push_back(argv);
        done(answer);
    }
};

constexpr char kSite[] = "https://www.example.com/pondrell-test";
constexpr char kNotices[] = "/opt/pondrell/ThirdPartyNotices.txt";
// Has no alpha byte: QColor made from a QRgb is opaque, and the comparisons go through Rgb, which
// strips alpha.
constexpr QRgb kIconColour = 0xC03020;

// Masks the alpha byte off, so an opaque 0xFF181818 from the grab compares equal to 0x181818.
QRgb Rgb(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

class AboutWindowTest : public testing::Test {
protected:
    // The callbacks capture this and count into the fixture, so a host built from these services
    // must not outlive the test. The runner and shell are the fixture's own, which lets a test
    // look at what the window asked of them.
    AboutWindowHost::Services Services(const std::string& version = "2.1.0") {
        return {version,
                shell_,
                runner_,
                [this] { ++updateChecks_; },
                [this] { ++bugReports_; },
                [this](int state, int size) {
                    // Notes the request, then answers with a flat square of one colour, so any
                    // pixel sampled inside the icon has a known value.
                    iconRequests_.emplace_back(state, size);
                    QImage icon(size, size, QImage::Format_ARGB32);
                    icon.fill(QColor(kIconColour));
                    return icon;
                },
                kSite,
                kNotices};
    }

    // Shows the window through the host, as the About entry would. The reference is to the window
    // the host owns and is dead after DestroyAboutWindow.
    Screen::AboutWindow& ShownWindow() {
        host_.ShowAboutWindow();
        EXPECT_NE(host_.Window(), nullptr);
        return *host_.Window();
    }

    // Renders the widget itself rather than reading the screen, so pixel positions are the
    // window's own and nothing lying over it matters.
    QImage Grab() { return host_.Window()->grab().toImage(); }

    // The face of a button inside its border, left of the text.
    QRgb Face(QPushButton& button) {
        // The button's geometry is used directly as a position in the window's picture, which
        // holds only while the buttons are direct children of the window.
        const QImage image = Grab();
        return Rgb(image, button.geometry().left() + 6, button.geometry().center().y());
    }

    // Pixels of the focus rectangle's top row that differ from the face.
    int FocusPixels(QPushButton& button) {
        const QImage image = Grab();
        const QRect box = button.geometry();
        int count = 0;
        // Skips 16 pixels at each end to stay clear of the corners. A button 100 wide has left 0
        // and right 99, so x runs from 16 to 82, 67 pixels. The face colour compared with is the
        // unpressed one, so the count means nothing while the button is held down.
        for (int x = box.left() + 16; x < box.right() - 16; ++x)
            if (Rgb(image, x, box.top() + 4) != 0x181818) ++count;
        return count;
    }

    TestSupport::LogCapture log_;
    std::shared_ptr<TestSupport::FakeTrayShell> shell_ = std::make_shared<TestSupport::FakeTrayShell>();
    std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
    int updateChecks_ = 0;
    int bugReports_ = 0;
    std::vector<std::pair<int, int>> iconRequests_;
    // Must stay below shell_ and runner_: members are initialised in order of declaration, and
    // Services() copies both pointers. Being last, it is also destroyed first, while what its
    // callbacks touch still exists.
    AboutWindowHost host_{Services()};
};

// Uses the frame's size, not the client area's, and the work area's origin, so a panel at the left
// or top shifts the result. A 720x640 frame on a 1920x1040 work area at 0,0 belongs at 600,200.
QPoint CentredOnWorkArea(const QWidget& window) {
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize size = window.frameGeometry().size();
    return {work.left() + (work.width() - size.width()) / 2, work.top() + (work.height() - size.height()) / 2};
}

TEST_F(AboutWindowTest, SecondAboutShowsTheSameWindowCentredAgain) {
    Screen::AboutWindow& first = ShownWindow();
    EXPECT_TRUE(first.isVisible());
    EXPECT_EQ(first.size(), QSize(720, 640));
    EXPECT_EQ(first.windowTitle(), "About Pondrell Screen");
    EXPECT_EQ(first.frameGeometry().topLeft(), CentredOnWorkArea(first));

    // Moved away and hidden, so the checks below can pass only if the second request both shows
    // and centres it again.
    first.move(3, 7);
    first.hide();
    Screen::AboutWindow& second = ShownWindow();
    EXPECT_EQ(&second, &first);
    EXPECT_TRUE(second.isVisible());
    EXPECT_EQ(second.frameGeometry().topLeft(), CentredOnWorkArea(second));
    EXPECT_EQ(log_.Count("[Pondrell Screen][UI] show About Pondrell Screen requested"), 2u);
    // One request for two shows: the picture is made with the window, not each time it appears.
    // The pair is state 1 at 80 pixels.
    EXPECT_EQ(iconRequests_, (std::vector<std::pair<int, int>>{{1, 80}}));
}

TEST_F(AboutWindowTest, BackgroundIsBlackWithFourSeparatorsAndTheIcon) {
    ShownWindow();
    const QImage image = Grab();
    EXPECT_EQ(Rgb(image, 10, 10), 0x000000u);
    // Each line is one pixel high and runs from x 48 to 671 inclusive, which leaves 48 pixels on
    // either side of the 720 wide window. The samples just outside both ends and one row below pin
    // that down.
    for (const int y : {176, 264, 404, 520}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(Rgb(image, 100, y), 0x444444u);
        EXPECT_EQ(Rgb(image, 48, y), 0x444444u);
        EXPECT_EQ(Rgb(image, 671, y), 0x444444u);
        EXPECT_EQ(Rgb(image, 47, y), 0x000000u);
        EXPECT_EQ(Rgb(image, 672, y), 0x000000u);
        EXPECT_EQ(Rgb(image, 100, y + 1), 0x000000u);
    }
    // Two opposite corners of the icon: the samples lie 77 pixels apart each way, which fits only
    // just inside the 80 pixel square that was asked for.
    EXPECT_EQ(Rgb(image, 50, 44), kIconColour);
    EXPECT_EQ(Rgb(image, 127, 121), kIconColour);
}

TEST_F(AboutWindowTest, ButtonIsDarkerWhilePressedAndRounded) {
    QPushButton& button = *ShownWindow().Button(Screen::kAboutBugReport);
    EXPECT_EQ(Face(button), 0x181818u);
    const QImage image = Grab();
    const QRect box = button.geometry();
    // QRect's bottom() is top plus height minus one, the last row still inside the button, so
    // these samples hit the border itself.
    EXPECT_EQ(Rgb(image, box.center().x(), box.top()), 0x6E6E6Eu);
    EXPECT_EQ(Rgb(image, box.center().x(), box.bottom()), 0x6E6E6Eu);
    EXPECT_EQ(Rgb(image, box.left(), box.center().y()), 0x6E6E6Eu);
    EXPECT_EQ(Rgb(image, box.left(), box.top()), 0x000000u) << "corners are round";

    // Press and release are sent apart so that a picture can be taken between them. The release
    // completes a click, which for this button only raises a counter in the fixture.
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_EQ(Face(button), 0x282828u);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(Face(button), 0x181818u);
}

TEST_F(AboutWindowTest, FocusedButtonHasAFocusRectangle) {
    Screen::AboutWindow& window = ShownWindow();
    // A widget has focus only inside the active window; without this the hasFocus assertions could
    // fail however setFocus went.
    QApplication::setActiveWindow(&window);
    QPushButton& close = *window.Button(Screen::kAboutClose);
    QPushButton& website = *window.Button(Screen::kAboutWebsite);
    website.setFocus();
    ASSERT_TRUE(website.hasFocus());
    EXPECT_GT(FocusPixels(website), 20);
    EXPECT_EQ(FocusPixels(close), 0);

    close.setFocus();
    ASSERT_TRUE(close.hasFocus());
    EXPECT_EQ(FocusPixels(website), 0);
    EXPECT_GT(FocusPixels(close), 10);
}

TEST_F(AboutWindowTest, CloseHidesAndShutdownDestroys) {
    Screen::AboutWindow& window = ShownWindow();
    // A QPointer turns null when its object is destroyed, so deletion can be checked without
    // touching freed memory.
    const QPointer<QWidget> alive(&window);
    const QPointer<QWidget> child(window.Button(Screen::kAboutClose));
    window.close();  // the title bar's close box
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(alive.isNull());
    EXPECT_EQ(host_.Window(), &window);

    // The window must be gone when the call returns: no events are processed before the checks, so
    // a deferred deletion would fail them. From here on the reference above dangles.
    host_.DestroyAboutWindow();
    EXPECT_TRUE(alive.isNull());
    EXPECT_TRUE(child.isNull());
    EXPECT_EQ(host_.Window(), nullptr);

    ShownWindow();  // a later About makes a new one
    EXPECT_TRUE(host_.Window()->isVisible());
}

struct VersionCase {
    const char* version;
    const char* label;
};

class AboutVersionLabel : public AboutWindowTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(AboutVersionLabel, ShowsTheVersion) {
    // A host of its own, because the version is given at construction and the fixture's host
    // already has the default one.
    AboutWindowHost host(Services(GetParam().version));
    host.ShowAboutWindow();
    std::vector<QString> texts;
    // Searches all labels by whole text, so the test does not depend on which label holds the
    // version or where it stands.
    for (const QLabel* label : host.Window()->findChildren<QLabel*>()) texts.push_back(label->text());
    EXPECT_NE(std::find(texts.begin(), texts.end(), QString::fromUtf8(GetParam().label)), texts.end());
}

INSTANTIATE_TEST_SUITE_P(Versions, AboutVersionLabel,
                         testing::Values(VersionCase{"", "Version Unknown"}, VersionCase{"2.1.0", "Version 2.1.0"}));

TEST_F(AboutWindowTest, EveryTextFitsItsBox) {
    // Compares the height the text needs when wrapped at the label's width with the height the
    // label has. Text that grows by a line beyond its box fails here.
    for (const QLabel* label : ShownWindow().findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
    }
}

// One button and everything its click may cause. The fields that expect nothing matter too: they
// show that a button does not also trigger another one's action.
struct CommandCase {
    int id;
    const char* logLine;  // empty: none
    // Whole command lines in order, one inner vector per process; empty means that none may be
    // started.
    std::vector<std::vector<std::string>> opened;
    int updateChecks;
    int bugReports;
    bool visibleAfter;
};

class AboutCommand : public AboutWindowTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(AboutCommand, ButtonCarriesOutItsCommand) {
    const CommandCase& c = GetParam();
    Screen::AboutWindow& window = ShownWindow();
    // Drops what showing the window logged, so the counts below cover the click alone.
    log_.Clear();
    QTest::mouseClick(window.Button(c.id), Qt::LeftButton);

    if (*c.logLine != '\0') {
        EXPECT_EQ(log_.Count(std::string("[Pondrell Screen][UI] ") + c.logLine), 1u);
    }
    // Counts the common prefix as well, so a second command line logged by the same click fails,
    // and so does any from a button that should log none.
    EXPECT_EQ(log_.Count("about command"), *c.logLine != '\0' ? 1u : 0u);
    EXPECT_EQ(runner_->calls, c.opened);
    EXPECT_EQ(updateChecks_, c.updateChecks);
    EXPECT_EQ(bugReports_, c.bugReports);
    EXPECT_EQ(window.isVisible(), c.visibleAfter);
    EXPECT_EQ(log_.Count("open url failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, AboutCommand,
    testing::Values(CommandCase{3001, "about command open Pondrell website", {{"xdg-open", kSite}}, 0, 0, true},
                    CommandCase{3002, "about command check for updates", {}, 1, 0, true},
                    CommandCase{3003, "about command open licenses", {{"xdg-open", kNotices}}, 0, 0, true},
                    CommandCase{3004, "", {}, 0, 0, false}, CommandCase{3005, "", {}, 0, 1, true}),
    [](const testing::TestParamInfo<CommandCase>& param) { return std::to_string(param.param.id); });

TEST_F(AboutWindowTest, LinkThatCannotBeOpenedIsLogged) {
    Screen::AboutWindow& window = ShownWindow();
    // Set before the click, since the runner answers during it. An exit code of 3 is logged as
    // error=31, not as the raw code.
    runner_->answer = {ProcessEnd::Kind::Exited, 3};
    QTest::mouseClick(window.Button(Screen::kAboutWebsite), Qt::LeftButton);
    EXPECT_EQ(log_.Count("[Pondrell Screen][UI] open url failed error=31"), 1u);
    EXPECT_TRUE(shell_->boxes.empty());
}

TEST_F(AboutWindowTest, FailedCreationTellsTheUserAndLeavesNothing) {
    AboutWindowHost::Services services = Services();
    int attempts = 0;
    // Throws on the first call only. The second returns a null image, so the retry below also
    // shows that the window opens without a picture.
    services.createStateIcon = [&attempts](int, int) -> QImage {
        if (++attempts == 1) throw std::runtime_error("no icon");
        return {};
    };
    AboutWindowHost host(std::move(services));
    host.ShowAboutWindow();
    EXPECT_EQ(host.Window(), nullptr);
    // The text stops at the equals sign, so the error's number is left unchecked.
    EXPECT_EQ(log_.Count("[Pondrell Screen][UI] about window CreateWindowEx failed error="), 1u);
    ASSERT_EQ(shell_->boxes.size(), 1u);
    EXPECT_EQ(shell_->boxes[0].text, "Failed to open About Pondrell Screen.");
    EXPECT_EQ(shell_->boxes[0].caption, "Pondrell Screen");
    EXPECT_EQ(shell_->boxes[0].icon, ITrayShell::BoxIcon::Error);

    host.ShowAboutWindow();  // the next About tries again
    ASSERT_NE(host.Window(), nullptr);
    EXPECT_TRUE(host.Window()->isVisible());
    // Still the one box from the failed attempt; the successful one adds none.
    EXPECT_EQ(shell_->boxes.size(), 1u);
}

TEST(ThirdPartyNotices, LieBesideTheProgramWithEveryCreditedLibraryAndItsLicence) {
    std::ifstream file(std::string(PONDRELL_SCREEN_PROGRAM_FOLDER) + "/ThirdPartyNotices.txt");
    ASSERT_TRUE(file) << "no notices beside the program";
    // Stream buffer iterators keep whitespace, which the search needs: the licence titles are
    // matched together with the line break and the indented version line below them, to tell the
    // versions apart.
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    for (const char* name : {"libnice", "OpenSSL", "libsrtp2", "usrsctp", "FFmpeg", "x264", "x265", "oneVPL", "Qt 6",
                             "SDL2", "libcurl", "Apache License", "GNU LESSER GENERAL PUBLIC LICENSE\n"
                             "                       Version 2.1",
                             "GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 3",
                             "GNU GENERAL PUBLIC LICENSE\n                       Version 2",
                             "GNU GENERAL PUBLIC LICENSE\n                       Version 3"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    // The default path is the same file name beside the running program.
    EXPECT_EQ(std::filesystem::path(Screen::ThirdPartyNoticesPath()).filename(), "ThirdPartyNotices.txt");
}

// The program's About icon: the tray's drawn picture, word for word (both premultiplied).
TEST(TrayIconToImage, KeepsTheDrawnWordsAndRefusesMalformedImages) {
    const Screen::TrayIconImage drawn = Screen::CreateStateIcon(1, 80);
    const QImage picture = Screen::TrayIconToImage(drawn);
    ASSERT_EQ(picture.size(), QSize(80, 80));
    EXPECT_EQ(picture.format(), QImage::Format_ARGB32_Premultiplied);
    // Goes row by row through constScanLine, as the image decides where its rows start, while the
    // drawn pixels are packed: row 2 begins at word 160.
    for (int row = 0; row < 80; ++row) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(picture.constScanLine(row));
        ASSERT_TRUE(std::equal(line, line + 80, drawn.pixels.begin() + row * 80)) << row;
    }
    EXPECT_TRUE(Screen::TrayIconToImage({}).isNull());
    // A size of 2 calls for four pixels and only three are given, so the result is a null image.
    EXPECT_TRUE(Screen::TrayIconToImage({2, {0u, 0u, 0u}}).isNull());
}

}  // namespace
