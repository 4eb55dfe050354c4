// The cursor, the video information panel and the status text of the render window, on
// the fake backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RenderWindowFixture.h"
#include "TestPng.h"

namespace ShareScreen {
namespace {

using Platform::Render::Blend;
using Platform::Render::Event;

// Drives the render window through its setters and injected events, then checks the list of draws
// the fake backend kept for the last frame, together with log lines and counts of uploads and
// rendered texts. The helpers sort that list into cursor, texts and panel background by the
// properties of a draw, since a draw carries no name. Tests that change the fake's script do so
// before Open. After that they read the present count, make a change and wait for a higher count,
// so that the frame they inspect already contains the change.
constexpr std::uint32_t kCursorSize = 4;

// The encoded picture is 4x4 pixels, while the last argument is the size it is drawn at: 32 pixels
// at normal scale, 48 in the test that sets 144 DPI.
ShareScreenCursorImage CursorImage(std::uint32_t revision) {
    return Testing::HalfTransparentCursor(revision, kCursorSize, 32);
}

// Builds the bytes of a one-colour cursor: a four-byte pixel repeated 16 times gives 64 bytes, the
// size by which CursorOf recognises a cursor.
std::vector<std::uint8_t> Repeated(std::vector<std::uint8_t> pixel) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; i < kCursorSize * kCursorSize; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

ShareScreenCursorState CursorAt(float x, float y, bool visible, std::uint32_t sequence) {
    ShareScreenCursorState state;
    state.sequence = sequence;
    state.x = x;
    state.y = y;
    state.visible = visible;
    return state;
}

class RenderOverlayTest : public RenderWindowTest {
protected:
    void QueuePicture() {
        const std::vector<std::uint8_t> bgra(1440 * 1080 * 4, 0x40);
        window->QueueBgraFrame(bgra, 1440, 1080);
    }
    // The draws of the last frame that are not the picture: fills, texts, the cursor.
    static const Fake::Drawn* CursorOf(const std::vector<Fake::Drawn>& frame) {
        for (const auto& drawn : frame) {
            // The 64-byte content is what separates the cursor from the picture, which also has
            // neither fill nor text but holds 1440 * 1080 * 4 bytes. A test picture of 4x4 pixels
            // would be mistaken for the cursor. The returned pointer points into the frame passed
            // in, so that vector has to outlive it.
            if (!drawn.fill && drawn.text.empty() && drawn.content.size() == kCursorSize * kCursorSize * 4) {
                return &drawn;
            }
        }
        return nullptr;
    }
    static std::vector<std::string> TextsOf(const std::vector<Fake::Drawn>& frame) {
        std::vector<std::string> texts;
        for (const auto& drawn : frame) {
            if (!drawn.text.empty()) texts.push_back(drawn.text);
        }
        return texts;
    }
    // Returns the first fill, which these tests take as the panel's background, or null when the
    // panel is not drawn. As with CursorOf, the pointer is valid only as long as the frame.
    static const Fake::Drawn* FillOf(const std::vector<Fake::Drawn>& frame) {
        for (const auto& drawn : frame) {
            if (drawn.fill) return &drawn;
        }
        return nullptr;
    }
    int Uploads() {
        return fake->Read([](const Fake& f) { return f.uploads; });
    }
};

TEST_F(RenderOverlayTest, KeepsOnlyNewerCursorPicturesAndUploadsEachOnce) {
    Open();
    QueuePicture();
    WaitPresents(1);
    window->SetCursorState(CursorAt(0, 0, true, 1));
    window->SetCursorImage(CursorImage(7));
    ASSERT_TRUE(log.WaitFor("cursor D3D texture updated revision=7 pixels=4x4"));
    WaitPresents(Presents());
    const auto frame = LastFrame();
    const Fake::Drawn* cursor = CursorOf(frame);
    ASSERT_TRUE(cursor);
    // These are the colour bytes 50, 100, 200 multiplied by alpha 128/255 and rounded: 25, 50 and
    // 100, with the alpha itself unchanged.
    EXPECT_EQ(cursor->content, Repeated({25, 50, 100, 128}));
    EXPECT_EQ(cursor->blend, Blend::Premultiplied);
    // The picture's corner: 240-pixel bars beside the 4:3 picture.
    EXPECT_FLOAT_EQ(cursor->target.x, 240);
    EXPECT_FLOAT_EQ(cursor->target.width, 32);

    // Taken after the picture and revision 7 are uploaded, so any later increase comes from the
    // cursor changes below.
    const int pictureUploads = Uploads();
    // Revision 5 is older than the 7 already held and is dropped without a log line; 8 is newer
    // and replaces it.
    window->SetCursorImage(CursorImage(5));
    window->SetCursorImage(CursorImage(8));
    ASSERT_TRUE(log.WaitFor("cursor D3D texture updated revision=8"));
    for (int i = 2; i < 6; ++i) {
        // The count is read before the move and awaited after it, which gives every position its
        // own present instead of letting several moves share one. The sequence numbers 2 to 5
        // continue from the 1 used above.
        const int before = Presents();
        window->SetCursorState(CursorAt(0.1f * i, 0.5f, true, static_cast<std::uint32_t>(i)));
        WaitPresents(before + 1);
    }
    EXPECT_EQ(log.Count("cursor D3D texture updated revision=8"), 1u);
    EXPECT_EQ(log.Count("cursor D3D texture updated revision=5"), 0u);
    EXPECT_EQ(log.Count("cursor image ignored"), 0u);
    // Moving the cursor uploads the cursor once (revision 8) and the picture never again.
    EXPECT_EQ(Uploads(), pictureUploads + 1);
    const auto moved = LastFrame();
    ASSERT_TRUE(CursorOf(moved));
    EXPECT_FLOAT_EQ(CursorOf(moved)->target.x, 240 + 0.5f * 1440);

    // Hidden: the next present draws the picture alone and uploads nothing.
    const int before = Presents();
    window->SetCursorState(CursorAt(0.5f, 0.5f, false, 9));
    WaitPresents(before + 1);
    EXPECT_FALSE(CursorOf(LastFrame()));
    // A single draw means that no empty cursor draw is left in the list, only the picture.
    EXPECT_EQ(LastFrame().size(), 1u);
    EXPECT_EQ(Uploads(), pictureUploads + 1);
}

TEST_F(RenderOverlayTest, ABrokenCursorPictureLeavesThePreviousOne) {
    Open();
    QueuePicture();
    window->SetCursorState(CursorAt(0, 0, true, 1));
    window->SetCursorImage(CursorImage(3));
    ASSERT_TRUE(log.WaitFor("cursor D3D texture updated revision=3"));
    auto broken = CursorImage(4);
    // The PNG still encodes 4x4 pixels, so a declared width of 48 contradicts it and the decode is
    // rejected.
    broken.pixelWidth = 48;
    window->SetCursorImage(broken);
    // Counted straight after the call with no wait, so this relies on the decode and its log lines
    // being finished when SetCursorImage returns.
    EXPECT_EQ(log.Count("cursor PNG decode failed: dimension mismatch encoded=4x4 declared=48x4"), 1u);
    EXPECT_EQ(log.Count("cursor image ignored: PNG decode failed revision=4"), 1u);
    const int before = Presents();
    window->SetCursorState(CursorAt(0, 0, true, 2));
    WaitPresents(before + 1);
    ASSERT_TRUE(CursorOf(LastFrame()));
    // Matches any revision: revision 3 was uploaded once, and neither the broken picture nor the
    // redraw caused another upload.
    EXPECT_EQ(log.Count("cursor D3D texture updated"), 1u);
}

TEST_F(RenderOverlayTest, ScalesTheCursorWithTheWindowDpiAndBlendsStraightWhereThatIsAllTheRendererDoes) {
    fake->Edit([](Fake::Script& s) {
        s.dpi = 144;
        s.premultipliedBlend = false;
    });
    Open();
    QueuePicture();
    window->SetCursorState(CursorAt(0.5f, 0.5f, true, 1));
    auto image = CursorImage(1);
    image.hotspotX = 4;
    image.hotspotY = 8;
    window->SetCursorImage(image);
    ASSERT_TRUE(log.WaitFor("cursor D3D texture updated revision=1"));
    WaitPresents(Presents());
    const auto frame = LastFrame();
    const Fake::Drawn* cursor = CursorOf(frame);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->blend, Blend::Alpha);
    // Straight alpha again, within the rounding of the premultiplied bytes.
    ASSERT_EQ(cursor->content.size(), kCursorSize * kCursorSize * 4);
    // Dividing by alpha undoes the premultiplication only roughly: 25 * 255 / 128 is 49.8 and 100
    // * 255 / 128 is 199.2, hence the tolerance of 1.
    EXPECT_NEAR(cursor->content[0], 50, 1);
    EXPECT_NEAR(cursor->content[1], 100, 1);
    EXPECT_NEAR(cursor->content[2], 200, 1);
    EXPECT_EQ(cursor->content[3], 128);
    // 144 DPI is 1.5 times 96, so 32 becomes 48.
    EXPECT_FLOAT_EQ(cursor->target.width, 48);
    EXPECT_FLOAT_EQ(cursor->target.height, 48);
    // The hotspot scales too, 4 to 6 and 8 to 12, and is subtracted from the pointed-at position:
    // 240 + 0.5 * 1440 = 960 across and 0.5 * 1080 = 540 down.
    EXPECT_FLOAT_EQ(cursor->target.x, 960 - 6);
    EXPECT_FLOAT_EQ(cursor->target.y, 540 - 12);
}

TEST_F(RenderOverlayTest, ThePanelShowsWaitingThenThePictureTextAndComesBackWithItsLastTextAfterHiding) {
    Open();
    window->SetVideoInfoVisible(true);
    WaitPresents(1);
    auto frame = LastFrame();
    ASSERT_TRUE(FillOf(frame));
    EXPECT_EQ(FillOf(frame)->colour.red, 20);
    EXPECT_EQ(FillOf(frame)->colour.blue, 20);
    // The status text centred under the panel, which starts with its own waiting title.
    EXPECT_EQ(TextsOf(frame), (std::vector<std::string>{"Waiting for video...", "Waiting for video..."}));
    const auto& status = frame.front();
    // The text has 20 characters of one fixed advance in the fake font, so its width is known and
    // half the remaining client width lies to its left.
    EXPECT_FLOAT_EQ(status.target.x, (1920 - 20 * Fake::kFontAdvance) / 2);
    EXPECT_EQ(status.content, (std::vector<std::uint8_t>{230, 235, 240}));
    const auto* fill = FillOf(frame);
    EXPECT_FLOAT_EQ(fill->target.x + fill->target.width, 1920 - 8);
    EXPECT_FLOAT_EQ(fill->target.y, 8);

    window->SetVideoInfo(1, true, "420", 0, false, 0, 0, L"TCP", L"Ethernet", 84250);
    QueuePicture();
    // The info and the picture are separate changes, so waiting for idle as well as the count
    // keeps a frame with only one of them from being inspected.
    ASSERT_TRUE(fake->WaitUntil([](const Fake& f) { return f.Idle() && f.presents >= 2; }));
    frame = LastFrame();
    const auto texts = TextsOf(frame);
    // Exactly nine panel lines also shows that the status text went away once a picture arrived.
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts[0], "Resolution  1440 x 1080");
    EXPECT_EQ(texts[3], "Protocol    TCP");
    // Kilobytes are counted in thousands here: 84250 bytes give 84.25.
    EXPECT_EQ(texts[8], "I Frame size  84.25 KB");
    // Panel last: after the picture, clipped to its inside.
    EXPECT_FALSE(frame.front().fill);
    ASSERT_TRUE(frame.back().clip);
    EXPECT_EQ(frame.back().clip->x, static_cast<int>(FillOf(frame)->target.x) + 6);

    const int rendered = fake->Read([](const Fake& f) { return f.textsRendered; });
    const int uploads = Uploads();
    int presents = Presents();
    window->SetVideoInfoVisible(false);
    WaitPresents(presents + 1);
    EXPECT_FALSE(FillOf(LastFrame()));
    EXPECT_TRUE(TextsOf(LastFrame()).empty());
    presents = Presents();
    window->SetVideoInfoVisible(true);
    WaitPresents(presents + 1);
    EXPECT_EQ(TextsOf(LastFrame()), texts);
    // Equal counts show that the panel came back from texts already rendered and uploaded, with no
    // new work for hiding or showing it.
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.textsRendered; }), rendered);
    EXPECT_EQ(Uploads(), uploads);
}

TEST_F(RenderOverlayTest, ANarrowWindowGetsAPanelAsWideAsItsClientLessTheMarginsWithMoreLines) {
    fake->Edit([](Fake::Script& s) { s.client = {200, 600}; });
    Open();
    window->SetVideoInfoVisible(true);
    window->SetVideoInfo(2, false, "444", 0, false, 0, 0, L"RTP (SRTP)", L"Wi-Fi", 0);
    QueuePicture();
    ASSERT_TRUE(log.WaitFor("render window D3D frame presented count=1"));
    WaitPresents(Presents());
    const auto frame = LastFrame();
    ASSERT_TRUE(FillOf(frame));
    // The margin is 8 pixels on each side, leaving 184 of the 200.
    EXPECT_FLOAT_EQ(FillOf(frame)->target.width, 200 - 16);
    EXPECT_GT(TextsOf(frame).size(), 9u);
}

TEST_F(RenderOverlayTest, StatusPaintsAreLoggedOnTheFirstAndEvery120thAndANewStatusTextIsPainted) {
    Open();
    Event exposed;
    exposed.type = Event::Type::Exposed;
    // 239 paints stop one short of the next logged one, the 240th, so exactly two lines are
    // expected: for paints 1 and 120.
    for (int i = 0; i < 239; ++i) fake->Inject(exposed);
    WaitPresents(239);
    const auto lines = log.Matching("render window status paint count=");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("count=1 client=0,0,1920,1080"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("count=120 client="), std::string::npos) << lines[1];
    // The unchanged status text is rendered once and reused for all these paints.
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.textsRendered; }), 1);

    window->SetStatusText(L"Waiting for compatible H.264 video...");
    WaitPresents(240);
    EXPECT_EQ(TextsOf(LastFrame()), std::vector<std::string>{"Waiting for compatible H.264 video..."});
    // A picture empties it.
    QueuePicture();
    WaitPresents(241);
    EXPECT_TRUE(TextsOf(LastFrame()).empty());
}

TEST_F(RenderOverlayTest, AMissingFontIsSaidOnceAndTheTextLeftOut) {
    fake->Edit([](Fake::Script& s) { s.fonts = false; });
    Open();
    window->SetVideoInfoVisible(true);
    WaitPresents(1);
    Event exposed;
    exposed.type = Event::Type::Exposed;
    // A second paint gives the window a chance to try the fonts again; the counts below show it
    // does not.
    fake->Inject(exposed);
    WaitPresents(2);
    EXPECT_EQ(log.Count("render window font unavailable path=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 1u);
    EXPECT_EQ(log.Count("render window font unavailable path=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"),
              1u);
    EXPECT_TRUE(TextsOf(LastFrame()).empty());
    EXPECT_TRUE(FillOf(LastFrame()));
    EXPECT_TRUE(window->IsOpen());
    fake->Read([](const Fake& f) {
        EXPECT_EQ(f.fontsOpened.size(), 2u);
        // The monospaced font is opened at height 13 and the other at 16, one attempt each.
        for (const auto& [path, height] : f.fontsOpened) EXPECT_EQ(height, path.ends_with("Mono.ttf") ? 13 : 16);
        return 0;
    });
}

}  // namespace
}  // namespace ShareScreen
