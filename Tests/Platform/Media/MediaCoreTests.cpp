/*
 * Checks the building blocks that transforms exchange: attribute stores, samples with their
 * buffers, the event queue and UTF-16 conversion. Each test builds its objects directly, without a
 * codec or a device, and compares the returned codes and values. Most of them pin down edge cases,
 * such as a missing item, a wrong type, a buffer that is too small or a queue that was shut down.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Platform/Media/Objects/Attributes.h"
#include "Platform/Media/Objects/MediaBuffer.h"
#include "Platform/Media/Objects/MediaEvent.h"
#include "Platform/Media/Objects/Sample.h"
#include "Platform/Media/Objects/Utf16.h"

namespace {

using namespace Platform::Media;

// Uses one key throughout to tell a missing item from one of another type. Setting it again
// replaces both value and type, and a 64-bit 5 is not narrowed for a 32-bit read even though it
// would fit.
TEST(MediaAttributes, ReadsAnswerWithThePlatformCodes) {
    Attributes store;
    std::uint32_t value = 0;
    EXPECT_EQ(store.GetUINT32(MF_MT_AVG_BITRATE, &value), MF_E_ATTRIBUTENOTFOUND);
    store.SetUINT64(MF_MT_AVG_BITRATE, 5);
    EXPECT_EQ(store.GetUINT32(MF_MT_AVG_BITRATE, &value), MF_E_INVALIDTYPE);
    store.SetUINT32(MF_MT_AVG_BITRATE, 7);
    EXPECT_EQ(store.GetUINT32(MF_MT_AVG_BITRATE, &value), S_OK);
    EXPECT_EQ(value, 7u);

    const std::vector<std::uint8_t> blob{1, 2, 3};
    store.SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob);
    std::uint32_t size = 0;
    EXPECT_EQ(store.GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
    EXPECT_EQ(size, 3u);
    std::vector<std::uint8_t> small(2);
    EXPECT_EQ(store.GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, small, &size), MF_E_BUFFERTOOSMALL);
    std::vector<std::uint8_t> fits(3);
    EXPECT_EQ(store.GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, fits, &size), S_OK);
    EXPECT_EQ(fits, blob);
}

TEST(MediaAttributes, SizesPackWidthHighAndCopyKeepsEveryItem) {
    Attributes store;
    MFSetAttributeSize(store, MF_MT_FRAME_SIZE, 1920, 1080);
    std::uint64_t packed = 0;
    store.GetUINT64(MF_MT_FRAME_SIZE, &packed);
    EXPECT_EQ(packed, (std::uint64_t{1920} << 32) | 1080);
    store.SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    Attributes copy;
    // The target starts with a different subtype, so the check below proves that copying
    // overwrites items already there.
    copy.SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    store.CopyAllItems(copy);
    Guid subtype;
    copy.GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_NV12);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    EXPECT_EQ(MFGetAttributeSize(copy, MF_MT_FRAME_SIZE, &width, &height), S_OK);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
}

TEST(MediaSamples, ContiguousBufferJoinsTheValidBytesOfEveryBuffer) {
    auto sample = std::make_shared<Sample>();
    std::shared_ptr<Sample> first;
    std::shared_ptr<Sample> second;
    MakeSampleFromBytes(std::vector<std::uint8_t>{1, 2, 3}, &first);
    MakeSampleFromBytes(std::vector<std::uint8_t>{4, 5}, &second);
    std::shared_ptr<MediaBuffer> a;
    std::shared_ptr<MediaBuffer> b;
    first->GetBufferByIndex(0, &a);
    second->GetBufferByIndex(0, &b);
    sample->AddBuffer(a);
    sample->AddBuffer(b);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(CopySampleBytes(*sample, &bytes), S_OK);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    // Reading the bytes also changed the sample: its two buffers were merged into one.
    std::uint32_t count = 0;
    sample->GetBufferCount(&count);
    EXPECT_EQ(count, 1u);

    std::int64_t time = 0;
    EXPECT_EQ(sample->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
    // A negative time is valid, so a missing timestamp is reported by code and not by a special
    // value.
    sample->SetSampleTime(-5);
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, -5);
}

// The alignment argument is a mask, one less than the alignment: 63 asks for 64 bytes, while 5 is
// not a power of two minus one and is refused.
TEST(MediaSamples, AlignedBuffersAlignAndKeepTheirLengthWithinTheMaximum) {
    std::shared_ptr<MediaBuffer> buffer;
    ASSERT_EQ(MFCreateAlignedMemoryBuffer(1000, 63, &buffer), S_OK);
    std::uint8_t* data = nullptr;
    std::uint32_t maxLength = 0;
    ASSERT_EQ(buffer->Lock(&data, &maxLength, nullptr), S_OK);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u);
    EXPECT_EQ(maxLength, 1000u);
    buffer->Unlock();
    // The single Lock has been released, so a second Unlock has nothing to match.
    EXPECT_EQ(buffer->Unlock(), MF_E_INVALIDREQUEST);
    EXPECT_EQ(buffer->SetCurrentLength(1001), E_INVALIDARG);
    EXPECT_EQ(MFCreateAlignedMemoryBuffer(10, 5, &buffer), E_INVALIDARG);
}

TEST(MediaEvents, NoWaitAnswersNoEventsAndShutdownWakesWaiters) {
    EventQueue queue;
    std::shared_ptr<MediaEvent> event;
    EXPECT_EQ(queue.Get(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_NO_EVENTS_AVAILABLE);
    queue.Queue(METransformNeedInput);
    queue.Queue(METransformHaveOutput, E_FAIL);
    std::uint32_t type = 0;
    HRESULT status = S_OK;
    // Flag 0 waits for an event, so it is used only where one is queued or the queue is shut down.
    // Events come out in the order they went in.
    ASSERT_EQ(queue.Get(0, &event), S_OK);
    event->GetType(&type);
    EXPECT_EQ(type, METransformNeedInput);
    ASSERT_EQ(queue.Get(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    event->GetStatus(&status);
    EXPECT_EQ(status, E_FAIL);
    queue.Shutdown();
    EXPECT_EQ(queue.Get(0, &event), MF_E_SHUTDOWN);
}

TEST(MediaText, FriendlyNamesRoundTripThroughUtf16) {
    const std::string name = "Encodeur \xC3\xA9 \xF0\x9F\x8E\xA5";
    const std::u16string wide = Utf8ToUtf16(name);
    // "Encodeur " gives 9 units, the accented letter 1, the space 1 and the emoji 2.
    EXPECT_EQ(wide.size(), 13u);  // the emoji takes a surrogate pair
    EXPECT_EQ(Utf16ToUtf8(wide), name);
    // Half a surrogate pair stands for no character, so the conversion returns no value instead of
    // a substitute.
    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xD800')).has_value());
}

}  // namespace
