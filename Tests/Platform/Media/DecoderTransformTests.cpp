/*
 * Drives the H.264 decoder transform as a client would and checks its pictures, type negotiation,
 * draining, device use and registration. Streams come from x264Stream; startDecoder sets the input
 * type and sends the start messages, feed passes in one access unit, and collect pulls output
 * until the transform asks for more input. Tests alternate feed and collect so that the decoder
 * can take the next unit. The output type may be set up front or left to collect, which accepts
 * the transform's offer when asked. The last tests swap device options or the transform registry
 * for the length of a scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/Transforms/AvDecoderTransform.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Objects/MediaBuffer.h"
#include "Platform/Media/Objects/Sample.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "Platform/Media/Objects/Utf16.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AnnexB.h"

namespace {

using namespace Platform::Media;
using TestSupport::Bytes;

// Both sides are multiples of 16, so the stream needs no cropping. One NV12 picture takes 320 *
// 240 * 3 / 2 = 115200 bytes.
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

// Gives one access unit per element. With maxBFrames at 0 no picture waits for a later one, which
// the tests that expect one picture per unit rely on.
std::vector<Bytes> x264Stream(int frames, int maxBFrames = 0) {
    return TestSupport::encodeX264Main(kWidth, kHeight, frames, maxBFrames, 6);
}

// The access unit with 4-byte lengths in place of start codes, parameter sets left out, and
// the avcC record of its SPS and PPS (when it has them).
struct AvccUnit {
    Bytes lengthPrefixed;
    // Stays empty unless the access unit holds both an SPS and a PPS.
    Bytes record;
};

// Walks the NAL units once: parameter sets are put aside for the record, and the rest are copied
// behind their lengths.
AvccUnit toAvcc(const Bytes& annexB) {
    AvccUnit out;
    Bytes sps;
    Bytes pps;
    for (const auto unit : VideoBackend::videoNegotiation::splitAnnexB(annexB)) {
        // The low five bits of the first byte are the NAL unit type; 7 is an SPS and 8 a PPS.
        const int type = unit[0] & 0x1F;
        if (type == 7 || type == 8) {
            (type == 7 ? sps : pps).assign(unit.begin(), unit.end());
            continue;
        }
        // Writes the length with the highest byte first, so a unit of 300 bytes gets 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.lengthPrefixed.push_back(static_cast<std::uint8_t>(unit.size() >> shift));
        }
        out.lengthPrefixed.insert(out.lengthPrefixed.end(), unit.begin(), unit.end());
    }
    if (!sps.empty() && !pps.empty()) {
        // Version 1, then profile, compatibility and level copied from the SPS after its NAL
        // header byte. 0xFF holds a length size of 4 (stored as 3) and 0xE1 a count of one SPS.
        // The high size byte is fixed at 0, so the SPS must be shorter than 256 bytes.
        out.record = {0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0x00, static_cast<std::uint8_t>(sps.size())};
        out.record.insert(out.record.end(), sps.begin(), sps.end());
        // One PPS follows, again with a fixed high size byte, so the same 256-byte bound applies
        // to it.
        out.record.insert(out.record.end(), {0x01, 0x00, static_cast<std::uint8_t>(pps.size())});
        out.record.insert(out.record.end(), pps.begin(), pps.end());
    }
    return out;
}

// Size and avcC record are optional. Leaving out the size makes the transform wait for the stream
// to tell it, and an empty record leaves the type in its start-code form.
std::shared_ptr<MediaType> inputType(const Guid& subtype, bool withSize, const Bytes& avcc = {}) {
    std::shared_ptr<MediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (withSize) {
        MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, kWidth, kHeight);
    }
    if (!avcc.empty()) {
        // Must agree with the four length bytes that toAvcc writes before each unit.
        type->SetUINT32(MF_NALU_LENGTH_SET, 4);
        type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, avcc);
    }
    return type;
}

// Takes the transform's first offer unchanged. If there is no offer yet, that error is returned
// and the output type is not touched.
HRESULT setOfferedOutput(Transform& transform) {
    std::shared_ptr<MediaType> offered;
    const HRESULT hr = transform.GetOutputAvailableType(0, 0, &offered);
    return Failed(hr) ? hr : transform.SetOutputType(0, offered, 0);
}

// Output steps until the transform wants input; a type request is answered with its offer.
std::vector<Bytes> collect(Transform& transform, std::vector<HRESULT>* typeRequests = nullptr) {
    std::vector<Bytes> pictures;
    // The bound turns a transform that never asks for input into a test failure instead of an
    // endless loop. Type changes use up steps as well as pictures.
    for (int step = 0; step < 64; ++step) {
        OutputStreamInfo info;
        OutputDataBuffer buffer;
        // A size above zero is taken as a request for caller memory. Otherwise the sample stays
        // null and the transform is left to supply one.
        if (Succeeded(transform.GetOutputStreamInfo(0, &info)) && info.size > 0) {
            std::shared_ptr<MediaBuffer> memory;
            MFCreateMemoryBuffer(info.size, &memory);
            MFCreateSample(&buffer.sample);
            buffer.sample->AddBuffer(memory);
        }
        std::uint32_t status = 0;
        const HRESULT hr = transform.ProcessOutput(0, std::span(&buffer, 1), &status);
        if (hr == MF_E_TRANSFORM_TYPE_NOT_SET || hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            // Requests are appended and not cleared, so a caller that passes the same vector twice
            // sees both rounds.
            if (typeRequests != nullptr) {
                typeRequests->push_back(hr);
            }
            EXPECT_EQ(setOfferedOutput(transform), S_OK);
            // A type request yields no picture, so the step is tried again with the new output
            // type and a buffer of the size it now calls for.
            continue;
        }
        if (hr != S_OK) {
            // Needing more input is the normal end. Another error is recorded as a failure, and
            // the pictures gathered so far are still returned.
            EXPECT_EQ(hr, MF_E_TRANSFORM_NEED_MORE_INPUT);
            return pictures;
        }
        Bytes bytes;
        CopySampleBytes(*buffer.sample, &bytes);
        pictures.push_back(bytes);
    }
    ADD_FAILURE() << "the transform never asked for input";
    return pictures;
}

// Returns the answer of ProcessInput unjudged, so each test can state what it expects. Media
// Foundation sample times count units of 100 ns.
HRESULT feed(Transform& transform, const Bytes& unit, std::int64_t time) {
    std::shared_ptr<Sample> sample;
    MakeSampleFromBytes(unit, &sample);
    sample->SetSampleTime(time);
    return transform.ProcessInput(0, sample, 0);
}

// Sets the input type before the streaming messages and leaves the output type open. EXPECT is
// used because ASSERT cannot appear in a function that returns a value.
std::shared_ptr<Transform> startDecoder(const std::shared_ptr<MediaType>& type) {
    auto transform = MakeAvH264DecoderTransform();
    EXPECT_EQ(transform->SetInputType(0, type, 0), S_OK);
    transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr);
    transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr);
    return transform;
}

// NV12 begins with the full-size luma plane, here the first 76800 bytes. The picture must be at
// least that long.
Bytes lumaOf(const Bytes& picture) {
    return Bytes(picture.begin(), picture.begin() + kWidth * kHeight);
}

TEST(DecoderTransform, AnnexBAndAvccInputFormsDecodeTheSamePictures) {
    const std::vector<Bytes> stream = x264Stream(5);
    // The avcC record is taken from the first access unit, so that unit has to carry the SPS and
    // PPS.
    const AvccUnit key = toAvcc(stream[0]);
    ASSERT_FALSE(key.record.empty());
    // Decodes the stream through the test support code as well, which gives pictures to compare
    // with that did not pass through the transform.
    const auto reference = TestSupport::decodeStream("h264", stream);
    ASSERT_EQ(reference.size(), stream.size());
    const struct {
        const char* name;
        Guid subtype;
        bool avcc;
    } forms[] = {{"H264_ES", MFVideoFormat_H264_ES, false},
                 {"H264 Annex-B", MFVideoFormat_H264, false},
                 {"H264 with avcC and 4-byte lengths", MFVideoFormat_H264, true}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        auto decoder = startDecoder(inputType(form.subtype, true, form.avcc ? key.record : Bytes{}));
        std::vector<Bytes> pictures;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            const Bytes unit = form.avcc ? toAvcc(stream[i]).lengthPrefixed : stream[i];
            // 333'333 units of 100 ns are one thirtieth of a second, so the samples are spaced as
            // at 30 pictures per second.
            ASSERT_EQ(feed(*decoder, unit, static_cast<std::int64_t>(i) * 333'333), S_OK);
            // Emptying the output after each unit keeps the decoder ready for the next; the number
            // of pictures is checked once the stream is through.
            for (Bytes& picture : collect(*decoder)) {
                pictures.push_back(std::move(picture));
            }
        }
        ASSERT_EQ(pictures.size(), stream.size());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            ASSERT_EQ(pictures[i].size(), std::size_t{kWidth} * kHeight * 3 / 2);
            // Compares luma alone; for chroma the size check above is all this test does.
            EXPECT_EQ(lumaOf(pictures[i]), Bytes(reference[i].planes.begin(),
                                                 reference[i].planes.begin() + kWidth * kHeight))
                << "picture " << i;
        }
    }
}

TEST(DecoderTransform, AnInputTypeWithASizeOffersNv12BeforeTheFirstPicture) {
    const std::vector<Bytes> stream = x264Stream(1);
    auto sized = startDecoder(inputType(MFVideoFormat_H264_ES, true));
    std::shared_ptr<MediaType> offered;
    ASSERT_EQ(sized->GetOutputAvailableType(0, 0, &offered), S_OK);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    MFGetAttributeSize(*offered, MF_MT_FRAME_SIZE, &width, &height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    ASSERT_EQ(sized->SetOutputType(0, offered, 0), S_OK);
    OutputStreamInfo info;
    ASSERT_EQ(sized->GetOutputStreamInfo(0, &info), S_OK);
    // The buffer size is already known from the input type, before any data has been fed.
    EXPECT_EQ(info.size, kWidth * kHeight * 3 / 2);
    std::vector<HRESULT> requests;
    ASSERT_EQ(feed(*sized, stream[0], 0), S_OK);
    EXPECT_EQ(collect(*sized, &requests).size(), 1u);
    // The output type was set beforehand and matches the stream, so the first picture comes
    // without a type request.
    EXPECT_TRUE(requests.empty());

    // A size that the stream does not have is corrected by a stream change.
    auto wrong = MakeAvH264DecoderTransform();
    auto type = inputType(MFVideoFormat_H264_ES, false);
    MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, 640, 480);
    ASSERT_EQ(wrong->SetInputType(0, type, 0), S_OK);
    // Accepts the 640x480 offer, so the mismatch first shows when the stream itself is parsed.
    ASSERT_EQ(setOfferedOutput(*wrong), S_OK);
    ASSERT_EQ(feed(*wrong, stream[0], 0), S_OK);
    EXPECT_EQ(collect(*wrong, &requests).size(), 1u);
    // The vector was still empty from the part above, so this demands exactly one stream change
    // and no other request. The picture still comes out after it has been answered.
    EXPECT_EQ(requests, std::vector<HRESULT>{MF_E_TRANSFORM_STREAM_CHANGE});

    // Without a size the type waits for the first picture, as before.
    auto unsized = startDecoder(inputType(MFVideoFormat_H264, false));
    EXPECT_EQ(unsized->GetOutputAvailableType(0, 0, &offered), MF_E_TRANSFORM_TYPE_NOT_SET);
}

TEST(DecoderTransform, DrainWithoutReorderingKeepsTheReferencesForTheNextPictures) {
    const std::vector<Bytes> stream = x264Stream(4);
    auto decoder = startDecoder(inputType(MFVideoFormat_H264_ES, true));
    ASSERT_EQ(feed(*decoder, stream[0], 0), S_OK);
    EXPECT_EQ(collect(*decoder).size(), 1u);
    ASSERT_EQ(decoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr), S_OK);
    // The one picture was already collected, so the drain has nothing left to give and the
    // transform goes straight back to wanting input.
    EXPECT_TRUE(collect(*decoder).empty());
    // The P pictures follow on the same stream, without a new start.
    for (std::size_t i = 1; i < stream.size(); ++i) {
        ASSERT_EQ(feed(*decoder, stream[i], static_cast<std::int64_t>(i)), S_OK);
        EXPECT_EQ(collect(*decoder).size(), 1u) << "picture " << i;
    }
    // A new start after a drain begins from a clean decoder: a P picture gives nothing.
    ASSERT_EQ(decoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr), S_OK);
    ASSERT_EQ(decoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
    // Without the IDR that stream[1] refers to there is nothing to build on. The input is still
    // accepted, and feeding stream[0] next brings pictures back.
    ASSERT_EQ(feed(*decoder, stream[1], 10), S_OK);
    EXPECT_TRUE(collect(*decoder).empty());
    ASSERT_EQ(feed(*decoder, stream[0], 11), S_OK);
    EXPECT_EQ(collect(*decoder).size(), 1u);
}

TEST(DecoderTransform, DrainOfAReorderingStreamEndsItAndInputPicksUpAtTheNextIdr) {
    // Up to two B pictures in a row make the decoder hold pictures back until it can put them in
    // display order.
    const std::vector<Bytes> stream = x264Stream(12, 2);
    auto decoder = startDecoder(inputType(MFVideoFormat_H264_ES, true));
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(feed(*decoder, stream[i], static_cast<std::int64_t>(i)), S_OK);
        // Fewer than four pictures may come out while feeding. The drain below has to release the
        // rest, so the sum is what gets checked.
        decoded += collect(*decoder).size();
    }
    ASSERT_EQ(decoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr), S_OK);
    decoded += collect(*decoder).size();
    EXPECT_EQ(decoded, 4u);
    // Input after the end of stream is taken (never refused), and pictures come back at an IDR.
    std::size_t later = 0;
    for (std::size_t i = 4; i < stream.size(); ++i) {
        ASSERT_EQ(feed(*decoder, stream[i], static_cast<std::int64_t>(i)), S_OK);
        // These units follow a finished stream, so no number is demanded of them; what matters
        // here is that feed accepts each one.
        later += collect(*decoder).size();
    }
    ASSERT_EQ(feed(*decoder, stream[0], 100), S_OK);
    later += collect(*decoder).size();
    ASSERT_EQ(decoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr), S_OK);
    later += collect(*decoder).size();
    // A lower bound, because some of the units before the IDR may have given pictures too. The
    // second drain frees an IDR picture still held for reordering.
    EXPECT_GE(later, 1u);
}

TEST(DecoderTransform, DeviceManagerIsRefusedForADeviceWithoutVideoSupport) {
    const struct {
        const char* name;
        Platform::Gpu::DeviceOptions options;
        HRESULT expected;
    } cases[] = {{"platform engines", Platform::Gpu::DeviceOptions{}, S_OK},
                 {"GPU only", Platform::Gpu::DeviceOptions::gpuOnly(), E_NOTIMPL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // D3D11CreateDevice is not handed these options here, so the scope has to be open while
        // the device is made.
        Platform::Gpu::ScopedDeviceOptions scope(c.options);
        std::shared_ptr<Platform::Gpu::Device> device;
        ASSERT_EQ(Platform::Gpu::D3D11CreateDevice(0, &device, nullptr), S_OK);
        std::uint32_t token = 0;
        std::shared_ptr<DxgiDeviceManager> manager;
        ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
        // The manager takes a device together with the token handed out when it was created.
        ASSERT_EQ(manager->ResetDevice(device, token), S_OK);
        auto decoder = startDecoder(inputType(MFVideoFormat_H264_ES, true));
        EXPECT_EQ(decoder->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, manager), c.expected);
        // Run for both cases: after refusing the manager, the decoder must still offer an output
        // type and accept it.
        ASSERT_EQ(setOfferedOutput(*decoder), S_OK);
        OutputStreamInfo info;
        ASSERT_EQ(decoder->GetOutputStreamInfo(0, &info), S_OK);
        // With the manager accepted the decoder supplies its own output samples; after a refusal
        // the caller has to bring the memory, as collect does.
        EXPECT_EQ((info.flags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0, c.expected == S_OK);
    }
}

// Lists the friendly names of decoders that take the given subtype and put out NV12. The kind flag
// picks which sort of entry is asked for, such as hardware.
std::vector<std::string> decoderNames(std::uint32_t kind, const Guid& input) {
    const RegisterTypeInfo in{MFMediaType_Video, input};
    const RegisterTypeInfo out{MFMediaType_Video, MFVideoFormat_NV12};
    std::vector<std::shared_ptr<Activate>> activates;
    EXPECT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, kind | MFT_ENUM_FLAG_SORTANDFILTER, &in, &out, &activates), S_OK);
    std::vector<std::string> names;
    for (const auto& activate : activates) {
        std::u16string wide;
        activate->GetString(MFT_FRIENDLY_NAME_Attribute, &wide);
        // A name that cannot be converted shows up as "?", so the entry still counts in the
        // comparison.
        names.push_back(Utf16ToUtf8(wide).value_or("?"));
    }
    return names;
}

TEST(DecoderTransform, TheHardwareEntryIsListedUnderPlatformEnginesOnlyAndTheClassIdStays) {
    const struct {
        AccelerationPolicy policy;
        std::vector<std::string> hardware;
    } cases[] = {{AccelerationPolicy::PlatformEngines, {"libavcodec H.264 decoder"}},
                 {AccelerationPolicy::GpuOnly, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        // Puts the registry for this policy in place until the end of the round, so the lookups
        // below go to it.
        ScopedTransformRegistry scope(MakeSystemTransformRegistry(c.policy));
        EXPECT_EQ(decoderNames(MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_H264_ES), c.hardware);
        EXPECT_EQ(decoderNames(MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_H264), c.hardware);
        std::shared_ptr<Transform> fallback;
        // Creating the decoder by class ID does not go through the hardware listing and must work
        // under both policies, including the one whose hardware list is empty.
        EXPECT_EQ(CoCreateInstance(CLSID_CMSH264DecoderMFT, &fallback), S_OK);
        EXPECT_EQ(fallback->SetInputType(0, inputType(MFVideoFormat_H264_ES, true), 0), S_OK);
    }
}

}  // namespace
