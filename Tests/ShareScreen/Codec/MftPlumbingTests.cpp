/*
 * Tests the helpers that set up Media Foundation transforms for H.264: level choice, COM and
 * library start-up, the D3D11 device bundle, codec settings, stream ids, the hardware encoder
 * search and media type negotiation. Many run against a scripted transform, which returns the
 * results a test lists and records the calls it gets, so both the outcome and the attempts behind
 * it can be checked. Hooks stand in for system failures. Log and error texts are compared too, so
 * rewording a message breaks tests here. The library start lasts for the whole process, and its
 * tests allow for an earlier one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Com/Apartment.h"
#include "Platform/Com/MediaFoundation.h"
#include "Platform/Com/TestHooks.h"
#include "Platform/Gpu/TestHooks.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "ShareScreen/Codec/Mft/MftPlumbing.h"
#include "Support/CaseName.h"
#include "Support/LogCapture.h"
#include "Support/Media/ScriptedTransform.h"

namespace {

using namespace ShareScreen::Mft;
using namespace Platform::Media;
using TestSupport::ByName;
using TestSupport::LogCapture;
using TestSupport::ScriptedTransform;
using TestSupport::TransformScript;

// --- Levels -----------------------------------------------------------------------------

struct LevelCase {
    std::uint32_t width, height, fps, level;
};

class SelectH264LevelTest : public ::testing::TestWithParam<LevelCase> {};

// 1080p at 60 is 8160 macroblocks x 60 = 489600 per second, above the 245760 of level 4.1 and
// within the 522240 of 4.2. Smaller loads still get 41, the lowest value expected here, and so
// does a rate of 0. 7680x4320 exceeds even 5.2 and gets 52, so the choice stops at its highest
// entry instead of failing.
TEST_P(SelectH264LevelTest, PicksTheFirstLevelThatHoldsSizeAndRate) {
    const LevelCase& c = GetParam();
    EXPECT_EQ(SelectH264Level(c.width, c.height, c.fps), c.level);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SelectH264LevelTest,
                         ::testing::Values(LevelCase{1280, 720, 60, 41}, LevelCase{1920, 1080, 30, 41},
                                           LevelCase{1920, 1080, 60, 42}, LevelCase{2560, 1440, 60, 51},
                                           LevelCase{3840, 2160, 30, 51}, LevelCase{3840, 2160, 60, 52},
                                           LevelCase{7680, 4320, 30, 52}, LevelCase{1280, 720, 0, 41}));

// --- COM and Media Foundation start-up --------------------------------------------------

// Reads the thread's apartment after every other thread-local of the thread is gone.
struct ExitObserver {
    std::atomic<std::uint32_t>* countAtExit;
    ~ExitObserver() { countAtExit->store(Platform::Com::CurrentApartmentInitCount()); }
};

// countAtExit is what must be left once the thread's clean-up has run: 0 if the tested call opened
// the apartment, 1 if the thread had opened it before the call.
struct ComCase {
    const char* name;
    bool singleThreadedFirst;
    std::uint32_t countAfterCall;
    std::uint32_t countAtExit;
};

class EnsureComTest : public ::testing::TestWithParam<ComCase> {};

TEST_P(EnsureComTest, AcceptsTheThreadsApartmentAndBalancesOnlyItsOwnStart) {
    const ComCase& c = GetParam();
    // 99 is no expected count, so an observer that never ran cannot pass.
    std::atomic<std::uint32_t> countAtExit{99};
    bool ok = false;
    bool okAgain = false;
    std::uint32_t countAfterCall = 0;
    // Thread-locals are destroyed in reverse order of construction. The first line touches the
    // apartment before the observer exists, so thread-local state set up by it outlives the
    // observer.
    std::thread thread([&] {
        (void)Platform::Com::CurrentApartmentModel();
        if (c.singleThreadedFirst) {
            Platform::Com::CoInitializeEx(nullptr, Platform::Com::COINIT_APARTMENTTHREADED);
        }
        // Built before EnsureComInitialized runs, so a thread-local created by that call is
        // destroyed earlier than the observer, and its clean-up already shows in the count.
        thread_local ExitObserver observer{&countAtExit};
        std::string error;
        ok = EnsureComInitialized(error);
        okAgain = EnsureComInitialized(error);
        countAfterCall = Platform::Com::CurrentApartmentInitCount();
    });
    // join returns after the thread's thread-locals are destroyed, so the plain variables and the
    // exit count can be read from here on.
    thread.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(okAgain);
    EXPECT_EQ(countAfterCall, c.countAfterCall);
    EXPECT_EQ(countAtExit.load(), c.countAtExit);
}

INSTANTIATE_TEST_SUITE_P(Threads, EnsureComTest,
                         ::testing::Values(ComCase{"FreshThread", false, 1, 0},
                                           ComCase{"SingleThreadedApartment", true, 1, 1}),
                         ByName{});

// The start is once per process, so the failed start runs in a child.
TEST(EnsureMediaFoundationStarted, AFailedStartStaysFailedAndIsLoggedOnce) {
    // Each exit code tells which check failed, since the parent sees nothing else of the child's
    // state. _Exit ends the child without running static destructors.
    auto child = [] {
        LogCapture log;
        // The hook fails one start. The second call has to give the same text from the kept
        // result, not try again and succeed.
        Platform::Com::TestHooks::FailNextMFStartup(Platform::Com::E_FAIL);
        std::string first;
        std::string second;
        if (EnsureMediaFoundationStarted(first)) std::_Exit(1);
        if (EnsureMediaFoundationStarted(second)) std::_Exit(2);
        if (first != "MFStartup failed hr=0x80004005" || second != first) std::_Exit(3);
        if (log.Count("H264 MFT MFStartup failed hr=0x80004005") != 1) std::_Exit(4);
        if (log.Count("Media Foundation started") != 0) std::_Exit(5);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(EnsureMediaFoundationStarted, StartsOnceForTheProcessAndNeverShutsDown) {
    LogCapture log;
    std::string error;
    // Another test in the same process may have made the start already, so the count may stay as
    // it is or rise by one, and the log line may be absent. The first call comes from a thread
    // that has ended before the second, so the start must not depend on the thread that made it.
    const auto before = Platform::Com::MediaFoundationStartupCount();
    std::thread other([&] {
        std::string otherError;
        EXPECT_TRUE(EnsureMediaFoundationStarted(otherError));
    });
    other.join();
    EXPECT_TRUE(EnsureMediaFoundationStarted(error));
    EXPECT_LE(Platform::Com::MediaFoundationStartupCount(), before + 1);
    EXPECT_GE(Platform::Com::MediaFoundationStartupCount(), 1u);
    EXPECT_LE(log.Count("H264 MFT Media Foundation started"), 1u);
}

// --- Device bundle ----------------------------------------------------------------------

TEST(CreateMftD3D11Device, RetriesWithoutLevel11_1AndProtectsTheDevice) {
    LogCapture log;
    // The runtime lacks level 11.1 while this object lives, so creation has to succeed without
    // that level.
    Platform::Gpu::TestHooks::ScopedRuntimeWithoutLevel11_1 oldRuntime;
    MftD3D11Device bundle;
    std::string error;
    ASSERT_TRUE(CreateMftD3D11Device(bundle, error)) << error;
    ASSERT_TRUE(bundle.Complete());
    EXPECT_EQ(bundle.deviceManager->device(), bundle.device);
    EXPECT_EQ(bundle.deviceManager->token(), bundle.resetToken);
    // Media Foundation transforms may use the device from their own threads, so it needs
    // multithread protection.
    std::shared_ptr<Platform::Gpu::Multithread> multithread;
    ASSERT_EQ(bundle.device->QueryMultithread(&multithread), S_OK);
    EXPECT_TRUE(multithread->GetMultithreadProtected());
    EXPECT_EQ(log.Count("H264 MFT D3D11 device manager created"), 1u);

    const auto device = bundle.device;
    EXPECT_TRUE(CreateMftD3D11Device(bundle, error));  // complete: kept as it is
    EXPECT_EQ(bundle.device, device);
    EXPECT_EQ(log.Count("H264 MFT D3D11 device manager created"), 1u);

    std::weak_ptr<Platform::Gpu::Device> weakDevice = bundle.device;
    bundle.Reset();
    EXPECT_FALSE(bundle.deviceManager || bundle.device || bundle.context);
}

TEST(CreateMftD3D11Device, AFailedCreationLeavesAnEmptyBundle) {
    MftD3D11Device bundle;
    // A device alone does not complete the bundle, so creation starts over, and after the failure
    // even this earlier device must be gone.
    bundle.device = Platform::Gpu::Device::create({});  // an incomplete bundle is made again
    Platform::Gpu::TestHooks::FailNextDeviceCreation(Platform::Gpu::DXGI_ERROR_UNSUPPORTED);
    std::string error;
    EXPECT_FALSE(CreateMftD3D11Device(bundle, error));
    EXPECT_EQ(error, "D3D11CreateDevice failed hr=0x887A0004");
    EXPECT_FALSE(bundle.deviceManager || bundle.device || bundle.context);
}

// --- Codec properties and stream ids ----------------------------------------------------

struct LowLatencyCase {
    const char* name;
    // The scripted answers to the VT_BOOL and the VT_UI4 attempt; calls lists the types that must
    // be tried, in order.
    HRESULT boolAnswer;
    HRESULT ui4Answer;
    bool result;
    std::vector<std::uint16_t> calls;
    const char* logLine;  // empty: no log
};

class EnableLowLatencyModeTest : public ::testing::TestWithParam<LowLatencyCase> {};

TEST_P(EnableLowLatencyModeTest, TriesTheBooleanFirstThenTheNumber) {
    const LowLatencyCase& c = GetParam();
    LogCapture log;
    TransformScript script;
    // Answers by the variant's type, so one script can refuse the Boolean and take the number.
    // Both attempts must use the same key, and the loop below checks that each carries 1.
    script.codecApi = [&c](CodecApiKey key, const PropVariant& value) {
        EXPECT_EQ(key, CODECAPI_AVLowLatencyMode);
        return value.vt == VT_BOOL ? c.boolAnswer : c.ui4Answer;
    };
    ScriptedTransform transform(script);
    EXPECT_EQ(EnableLowLatencyMode(&transform), c.result);
    std::vector<std::uint16_t> calls;
    for (const auto& [vt, value] : transform.record().codecValues) {
        calls.push_back(vt);
        EXPECT_EQ(value, 1u);
    }
    EXPECT_EQ(calls, c.calls);
    if (*c.logLine != '\0') {
        EXPECT_EQ(log.Count(c.logLine), 1u);
    } else {
        EXPECT_EQ(log.Count("CodecAPI"), 0u);
    }
}

// In the last row the logged 0x80004001 is E_NOTIMPL, the answer to the number, not the
// E_INVALIDARG that the Boolean got.
INSTANTIATE_TEST_SUITE_P(
    Codecs, EnableLowLatencyModeTest,
    ::testing::Values(LowLatencyCase{"BooleanTaken", S_OK, S_OK, true, {VT_BOOL}, ""},
                      LowLatencyCase{"NumberTaken", E_INVALIDARG, S_OK, true, {VT_BOOL, VT_UI4},
                                     "H264 encoder CodecAPI AVLowLatencyMode value=1 accepted"},
                      LowLatencyCase{"NeitherTaken", E_INVALIDARG, E_NOTIMPL, false, {VT_BOOL, VT_UI4},
                                     "H264 encoder CodecAPI AVLowLatencyMode value=1 not accepted hr=0x80004001"}),
    ByName{});

// A null codec gives false and no log line, so the result is all a caller has to go by.
TEST(SetCodecApiValue, NullCodecIsRefusedWithoutALog) {
    LogCapture log;
    EXPECT_FALSE(SetCodecApiValue(nullptr, CODECAPI_AVEncMPVGOPSize, 60, "AVEncMPVGOPSize", "H264 encoder"));
    EXPECT_FALSE(EnableLowLatencyMode(nullptr));
    EXPECT_EQ(log.Lines().size(), 0u);
}

struct StreamIdCase {
    const char* name;
    std::uint32_t inputs, outputs;
    HRESULT countResult, idsResult;
    bool result;
    std::uint32_t inputId, outputId;
    const char* error;
};

class GetTransformStreamIdsTest : public ::testing::TestWithParam<StreamIdCase> {};

// Both ids start at 77 and the script offers 3 and 5, so the results tell apart ids that were read
// (3 and 5), ids set to the default or cleared on failure (0) and ids left untouched (77).
TEST_P(GetTransformStreamIdsTest, ReadsTheFirstIdsOrDefaultsToZero) {
    const StreamIdCase& c = GetParam();
    TransformScript script;
    script.inputStreams = c.inputs;
    script.outputStreams = c.outputs;
    script.streamCountResult = c.countResult;
    script.streamIdsResult = c.idsResult;
    script.firstInputId = 3;
    script.firstOutputId = 5;
    ScriptedTransform transform(script);
    std::uint32_t inputId = 77;
    std::uint32_t outputId = 77;
    std::string error;
    EXPECT_EQ(GetTransformStreamIds(&transform, inputId, outputId, error), c.result);
    EXPECT_EQ(inputId, c.inputId);
    EXPECT_EQ(outputId, c.outputId);
    EXPECT_EQ(error, c.error);
}

// E_NOTIMPL from GetStreamIDs is not an error: by Media Foundation convention the ids are then the
// stream indexes, so the first is 0. With no output stream the count call itself succeeds, hence
// the 0x00000000 in that failure message.
INSTANTIATE_TEST_SUITE_P(
    Streams, GetTransformStreamIdsTest,
    ::testing::Values(StreamIdCase{"NotImplemented", 1, 1, S_OK, E_NOTIMPL, true, 0, 0, ""},
                      StreamIdCase{"Listed", 2, 1, S_OK, S_OK, true, 3, 5, ""},
                      StreamIdCase{"NoOutputStream", 1, 0, S_OK, S_OK, false, 0, 0, "GetStreamCount failed hr=0x00000000"},
                      StreamIdCase{"CountFails", 1, 1, E_FAIL, S_OK, false, 0, 0, "GetStreamCount failed hr=0x80004005"},
                      StreamIdCase{"IdsFail", 1, 1, S_OK, E_UNEXPECTED, false, 0, 0, "GetStreamIDs failed hr=0x8000FFFF"}),
    ByName{});

TEST(GetTransformStreamIds, NullTransform) {
    std::uint32_t inputId = 1;
    std::uint32_t outputId = 1;
    std::string error;
    EXPECT_FALSE(GetTransformStreamIds(nullptr, inputId, outputId, error));
    EXPECT_EQ(error, "MFT is null");
    EXPECT_EQ(inputId + outputId, 0u);
}

TEST(UnlockAsyncTransform, UnlocksOnlyAsynchronousTransforms) {
    LogCapture log;
    TransformScript script;
    ScriptedTransform syncTransform(script);
    script.async = true;
    ScriptedTransform asyncTransform(script);
    // The synchronous transform must come out without the unlock attribute, and the single log
    // line counted below belongs to the asynchronous one.
    UnlockAsyncTransform(&syncTransform);
    UnlockAsyncTransform(&asyncTransform);
    std::shared_ptr<Attributes> attributes;
    std::uint32_t unlocked = 0;
    syncTransform.GetAttributes(&attributes);
    EXPECT_FALSE(attributes->Has(MF_TRANSFORM_ASYNC_UNLOCK));
    asyncTransform.GetAttributes(&attributes);
    EXPECT_EQ(attributes->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked), S_OK);
    EXPECT_EQ(unlocked, 1u);
    EXPECT_EQ(log.Count("H264 MFT async transform unlocked"), 1u);
}

// --- Hardware transform search ----------------------------------------------------------

struct Candidate {
    std::string name;
    // False makes create return null, which the search reports as a failed activation with
    // 0x80004005.
    bool activates = true;
};

// A registry of scripted hardware encoders; keeps what it made so a test can see whether
// the search released it.
class HardwareSearch : public ::testing::Test {
protected:
    // Registers one hardware NV12 to H.264 encoder per candidate, in order, so a candidate's index
    // is also its index in made_, in the shutdown counts and in the log lines.
    void Install(const std::vector<Candidate>& candidates) {
        auto registry = std::make_shared<TransformRegistry>();
        made_.assign(candidates.size(), {});
        shutdowns_ = std::make_shared<std::vector<int>>(candidates.size(), 0);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            TransformEntry entry;
            entry.category = MFT_CATEGORY_VIDEO_ENCODER;
            entry.friendlyName = candidates[i].name;
            entry.kind = MFT_ENUM_FLAG_HARDWARE;
            entry.inputTypes = {{MFMediaType_Video, MFVideoFormat_NV12}};
            entry.outputTypes = {{MFMediaType_Video, MFVideoFormat_H264}};
            // Copied because create runs during the search, when the candidates passed to Install
            // may be gone.
            const bool activates = candidates[i].activates;
            entry.create = [this, i, activates]() -> std::shared_ptr<Transform> {
                if (!activates) {
                    return nullptr;
                }
                auto transform = std::make_shared<ScriptedTransform>(TransformScript{});
                // made_ holds weak pointers, so the fixture does not keep the transform alive and
                // expired() tells whether the search let go of it.
                made_[i] = transform;
                return transform;
            };
            entry.onShutdownObject = [shutdowns = shutdowns_, i] { ++(*shutdowns)[i]; };
            registry->Register(std::move(entry));
        }
        scope_.emplace(registry);
    }

    // name_ and error_ are outputs of the search. A validator may write error_ as well, and the
    // search then logs that text as the reason for the rejection.
    std::shared_ptr<Transform> Find(const TransformValidator& validator) {
        return FindHardwareTransform(MFT_CATEGORY_VIDEO_ENCODER, MFVideoFormat_NV12, MFVideoFormat_H264,
                                     "H264 encoder", name_, error_, validator);
    }

    std::vector<std::weak_ptr<Transform>> made_;
    std::shared_ptr<std::vector<int>> shutdowns_;
    // Declared after made_ and so destroyed before it, which matters because the create callbacks
    // write into made_.
    std::optional<ScopedTransformRegistry> scope_;
    std::string name_;
    std::string error_;
    LogCapture log_;
};

// The candidate that does not activate is passed over without asking the validator and has no
// object to shut down, hence the counts 0, 1, 1. The two rejected ones are each shut down once and
// released. Each rejection overwrites error_, so the caller sees the text of the last one.
TEST_F(HardwareSearch, EveryRejectionShutsItsCandidateDownAndTheLastReasonStays) {
    Install({{"broken", false}, {"first"}, {"second"}});
    std::vector<std::string> asked;
    auto found = Find([&](Transform* transform, const std::string& name) {
        EXPECT_NE(transform, nullptr);
        asked.push_back(name);
        error_ = name + " has no low latency mode";
        return false;
    });
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(error_, "second has no low latency mode");
    EXPECT_EQ(*shutdowns_, (std::vector<int>{0, 1, 1}));
    for (const auto& made : made_) {
        EXPECT_TRUE(made.expired());
    }
    EXPECT_EQ(log_.Count("H264 encoder hardware MFT candidates=3 input=NV12 output=H264"), 1u);
    EXPECT_EQ(log_.Count("H264 encoder hardware MFT candidate index=0 name=\"broken\""), 1u);
    EXPECT_EQ(log_.Count("H264 encoder hardware MFT activate failed index=0 hr=0x80004005"), 1u);
    EXPECT_EQ(log_.Count("H264 encoder rejected hardware MFT index=1 name=\"first\" reason=\"first has no low "
                         "latency mode\"; trying next candidate"),
              1u);
}

// The validator takes the candidate with an empty name, so the first is rejected and released and
// the second is chosen. The placeholder (unnamed) appears in the log, while name_ keeps the empty
// name.
TEST_F(HardwareSearch, TheAcceptedCandidateIsHeldOnlyByTheCaller) {
    Install({{"first"}, {""}});
    auto found = Find([](Transform*, const std::string& name) { return name.empty(); });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, made_[1].lock());
    // The temporary from lock() above is gone by now, so a count of 1 means that the search kept
    // no reference.
    EXPECT_EQ(found.use_count(), 1);
    EXPECT_TRUE(made_[0].expired());
    EXPECT_EQ(name_, "");
    EXPECT_EQ(log_.Count("H264 encoder hardware MFT candidate index=1 name=\"(unnamed)\""), 1u);
    EXPECT_EQ(log_.Count("H264 encoder selected hardware MFT index=1 name=\"(unnamed)\""), 1u);
}

struct SearchFailureCase {
    const char* name;
    std::vector<Candidate> candidates;
    bool withValidator;
    const char* error;
};

class HardwareSearchFailure : public HardwareSearch, public ::testing::WithParamInterface<SearchFailureCase> {};

// An empty candidate list has its own message. A validator that rejects without writing error_
// leaves the search with no reason to pass on, so the result reads the same as a failed
// activation.
TEST_P(HardwareSearchFailure, ReportsWhyNothingWasFound) {
    const SearchFailureCase& c = GetParam();
    Install(c.candidates);
    // A validator that rejects without a reason.
    auto found = c.withValidator ? Find([](Transform*, const std::string&) { return false; }) : Find({});
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(error_, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareSearchFailure,
    ::testing::Values(SearchFailureCase{"NoCandidate", {}, false, "H264 encoder no hardware H264 MFT found"},
                      SearchFailureCase{"NothingActivates", {{"a", false}, {"b", false}}, false,
                                        "H264 encoder failed to activate hardware H264 MFT"},
                      SearchFailureCase{"RejectedWithoutReason", {{"a"}}, true,
                                        "H264 encoder failed to activate hardware H264 MFT"}),
    ByName{});

// Each registry has its own block, so the first is taken out before the next is installed. Under
// PlatformEngines an encoder must be found. Under GpuOnly the outcome depends on the machine, so
// the error text is checked just when the search finds nothing.
TEST(SystemHardwareSearch, FindsTheHardwareClassEncoderOnlyUnderPlatformEngines) {
    std::string name;
    std::string error;
    {
        ScopedTransformRegistry scope(MakeSystemTransformRegistry(AccelerationPolicy::PlatformEngines));
        auto found = FindHardwareTransform(MFT_CATEGORY_VIDEO_ENCODER, MFVideoFormat_NV12, MFVideoFormat_H264,
                                           "H264 encoder", name, error, {});
        EXPECT_NE(found, nullptr) << error;
        EXPECT_FALSE(name.empty());
    }
    {
        ScopedTransformRegistry scope(MakeSystemTransformRegistry(AccelerationPolicy::GpuOnly));
        std::string gpuOnlyName;
        auto found = FindHardwareTransform(MFT_CATEGORY_VIDEO_ENCODER, MFVideoFormat_NV12, MFVideoFormat_H264,
                                           "H264 encoder", gpuOnlyName, error, {});
        if (found == nullptr) {  // a machine with a real GPU encoder finds that one
            EXPECT_EQ(error, "H264 encoder no hardware H264 MFT found");
        }
    }
}

// --- Media types and output types ------------------------------------------------------

std::shared_ptr<MediaType> OfferedType(const Guid& subtype) {
    // Sets just the major type and subtype, so the log shows frameSize=(none) and stride=0 for
    // such a type unless the test adds them.
    std::shared_ptr<MediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    return type;
}

std::uint32_t Uint32Of(const MediaType& type, AttributeKey key) {
    std::uint32_t value = 0;
    EXPECT_EQ(type.GetUINT32(key, &value), S_OK) << key.name;
    return value;
}

TEST(CreateVideoMediaType, Nv12CarriesStrideSizeAndColourButNoProfile) {
    // A rate of 0 becomes 1/1, and a bitrate of 0 leaves that attribute out. NV12 has a full-size
    // luma plane and a chroma plane of half that size, so a sample takes 1920 x 1080 x 3 / 2 =
    // 3110400 bytes.
    auto type = CreateVideoMediaType(MFVideoFormat_NV12, 1920, 1080, 0, 0);
    ASSERT_NE(type, nullptr);
    std::uint32_t num = 0;
    std::uint32_t den = 0;
    EXPECT_EQ(MFGetAttributeRatio(*type, MF_MT_FRAME_RATE, &num, &den), S_OK);
    EXPECT_EQ(num, 1u);
    EXPECT_EQ(den, 1u);
    EXPECT_EQ(Uint32Of(*type, MF_MT_DEFAULT_STRIDE), 1920u);
    EXPECT_EQ(Uint32Of(*type, MF_MT_SAMPLE_SIZE), 1920u * 1080 * 3 / 2);
    EXPECT_EQ(Uint32Of(*type, MF_MT_VIDEO_NOMINAL_RANGE), MFNominalRange_16_235);
    EXPECT_EQ(Uint32Of(*type, MF_MT_YUV_MATRIX), MFVideoTransferMatrix_BT709);
    EXPECT_FALSE(type->Has(MF_MT_MPEG2_PROFILE));
    EXPECT_FALSE(type->Has(MF_MT_AVG_BITRATE));

    auto h264 = CreateVideoMediaType(MFVideoFormat_H264_ES, 1920, 1080, 60, 20'000'000);
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(Uint32Of(*h264, MF_MT_MPEG2_PROFILE), 77u);
    EXPECT_EQ(Uint32Of(*h264, MF_MT_MPEG2_LEVEL), 42u);
    EXPECT_EQ(Uint32Of(*h264, MF_MT_AVG_BITRATE), 20'000'000u);
    EXPECT_FALSE(h264->Has(MF_MT_DEFAULT_STRIDE));
    EXPECT_EQ(SubtypeName(MFVideoFormat_H264_ES), "H264_ES");
    EXPECT_EQ(SubtypeName(MFVideoFormat_HEVC), "Unknown");
}

TEST(CreateVideoMediaType, SampleSizeIsCappedAt32Bits) {
    // 65536 x 65536 x 3 / 2 is 6442450944, past the 32-bit limit of 4294967295. Cutting it to 32
    // bits would leave a plausible but wrong 2147483648.
    auto type = CreateVideoMediaType(MFVideoFormat_NV12, 65536, 65536, 30, 0);
    EXPECT_EQ(Uint32Of(*type, MF_MT_SAMPLE_SIZE), 0xFFFFFFFFu);
}

TEST(NegotiateDecoderOutputNv12, AnOfferedNv12TypeIsSetUnchanged) {
    LogCapture log;
    TransformScript script;
    auto nv12 = OfferedType(MFVideoFormat_NV12);
    // The offered layout differs from the visible size: 1088 rows against 1080, and a stride of
    // 2048. The same object with the same number of attributes must be set, so the decoder gets
    // its own layout back.
    MFSetAttributeSize(*nv12, MF_MT_FRAME_SIZE, 1920, 1088);
    nv12->SetUINT32(MF_MT_DEFAULT_STRIDE, 2048);
    const std::uint32_t attributeCount = nv12->Count();
    // The null entry makes one read fail; the walk must log it and go on to index 2.
    script.outputTypes = {OfferedType(MFVideoFormat_YUY2), nullptr, nv12};
    ScriptedTransform transform(script);
    std::string error;
    ASSERT_TRUE(NegotiateDecoderOutputNv12(&transform, 0, 1920, 1080, error)) << error;
    ASSERT_EQ(transform.record().outputTypesSet.size(), 1u);
    EXPECT_EQ(transform.record().outputTypesSet[0], nv12);
    EXPECT_EQ(nv12->Count(), attributeCount);
    EXPECT_EQ(log.Count("H264 decoder output candidate index=0 subtype=Unknown frameSize=(none) stride=0"), 1u);
    EXPECT_EQ(log.Count("H264 decoder output candidate read failed index=1 hr=0x80004005"), 1u);
    EXPECT_EQ(log.Count("H264 decoder output type accepted offered subtype=NV12 frameSize=1920x1088 "
                        "visible=1920x1080 stride=2048"),
              1u);
}

struct ExplicitTypeCase {
    const char* name;
    bool endless;
    bool offeredNv12Refused;
};

class ExplicitNv12Test : public ::testing::TestWithParam<ExplicitTypeCase> {};

TEST_P(ExplicitNv12Test, WithoutAnAcceptedOfferAnNv12TypeIsBuiltAt30FpsWithoutBitrate) {
    const ExplicitTypeCase& c = GetParam();
    LogCapture log;
    TransformScript script;
    script.outputTypes = {OfferedType(MFVideoFormat_YUY2)};
    // The refused offer sits at index 1, behind YUY2. The two listed refusals cover both attempts
    // with it, which leaves the built type to be accepted.
    if (c.offeredNv12Refused) {
        script.outputTypes.push_back(OfferedType(MFVideoFormat_NV12));
        // Refused as offered and again when completed.
        script.setOutputTypeResults = {MF_E_INVALIDMEDIATYPE, MF_E_INVALIDMEDIATYPE};
    }
    script.endlessTypes = c.endless;
    ScriptedTransform transform(script);
    std::string error;
    ASSERT_TRUE(NegotiateDecoderOutputNv12(&transform, 0, 1280, 720, error)) << error;
    const auto& set = transform.record().outputTypesSet;
    ASSERT_FALSE(set.empty());
    const MediaType& built = *set.back();
    std::uint32_t num = 0;
    std::uint32_t den = 0;
    EXPECT_EQ(MFGetAttributeRatio(built, MF_MT_FRAME_RATE, &num, &den), S_OK);
    EXPECT_EQ(num, 30u);
    EXPECT_EQ(den, 1u);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    EXPECT_EQ(MFGetAttributeSize(built, MF_MT_FRAME_SIZE, &width, &height), S_OK);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 720u);
    EXPECT_FALSE(built.Has(MF_MT_AVG_BITRATE));
    EXPECT_EQ(Uint32Of(built, MF_MT_SAMPLE_SIZE), 1280u * 720 * 3 / 2);
    EXPECT_EQ(log.Count("H264 MFT output type set subtype=NV12"), 1u);
    // The message about missing NV12 belongs to the rows without such an offer; a refused offer is
    // logged as a rejection instead.
    EXPECT_EQ(log.Count("H264 decoder output candidates did not include NV12; trying explicit NV12 type"),
              c.offeredNv12Refused ? 0u : 1u);
    EXPECT_EQ(log.Count("H264 decoder output type rejected offered NV12 index=1 hr=0xC00D36B4"),
              c.offeredNv12Refused ? 1u : 0u);
    // One walk looks for an NV12 offer and the next for a type to complete, each reading
    // kMaxAvailableTypeIndex entries. Index 0 is the readable YUY2 type, so the first walk logs
    // one failure fewer than the bound, and the second adds none of these lines.
    if (c.endless) {
        // Both walks give up at the bound.
        EXPECT_EQ(transform.record().availableTypeReads, 2 * kMaxAvailableTypeIndex);
        EXPECT_EQ(log.Count("H264 decoder output candidate read failed"), kMaxAvailableTypeIndex - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ExplicitNv12Test,
                         ::testing::Values(ExplicitTypeCase{"NoNv12Offered", false, false},
                                           ExplicitTypeCase{"OfferedNv12Refused", false, true},
                                           ExplicitTypeCase{"EndlessList", true, false}),
                         ByName{});

// Unlike the decoder path, this fills in the offered object: the same pointer is set, now with
// level, bitrate and colour. 3840x2160 at 30 gives level 51. The NV12 offer at index 0 is passed
// over.
TEST(SetOutputTypeForSubtype, CompletesAnOfferedTypeOfTheSubtype) {
    LogCapture log;
    TransformScript script;
    auto h264 = OfferedType(MFVideoFormat_H264);
    script.outputTypes = {OfferedType(MFVideoFormat_NV12), h264};
    ScriptedTransform transform(script);
    std::string error;
    ASSERT_TRUE(SetOutputTypeForSubtype(&transform, 0, MFVideoFormat_H264, 3840, 2160, 30, 8'000'000, error));
    ASSERT_EQ(transform.record().outputTypesSet.size(), 1u);
    EXPECT_EQ(transform.record().outputTypesSet[0], h264);
    EXPECT_EQ(Uint32Of(*h264, MF_MT_MPEG2_LEVEL), 51u);
    EXPECT_EQ(Uint32Of(*h264, MF_MT_AVG_BITRATE), 8'000'000u);
    EXPECT_EQ(Uint32Of(*h264, MF_MT_VIDEO_PRIMARIES), MFVideoPrimaries_BT709);
    EXPECT_EQ(log.Count("H264 MFT output type accepted subtype=H264"), 1u);
}

// No type is offered, so the call builds one, and a single refusal of it ends in failure. A null
// transform gets its own message from each function.
TEST(SetOutputTypeForSubtype, ReportsARefusedBuiltType) {
    TransformScript script;
    script.setOutputTypeResults = {MF_E_INVALIDMEDIATYPE};
    ScriptedTransform transform(script);
    std::string error;
    EXPECT_FALSE(SetOutputTypeForSubtype(&transform, 0, MFVideoFormat_H264, 640, 480, 30, 0, error));
    EXPECT_EQ(error, "SetOutputType failed subtype=H264 hr=0xC00D36B4");
    EXPECT_FALSE(SetOutputTypeForSubtype(nullptr, 0, MFVideoFormat_H264, 640, 480, 30, 0, error));
    EXPECT_EQ(error, "SetOutputType failed: MFT is null");
    EXPECT_FALSE(NegotiateDecoderOutputNv12(nullptr, 0, 640, 480, error));
    EXPECT_EQ(error, "decoder output type failed: MFT is null");
}

TEST(FormatHresult, EightUpperCaseDigits) {
    EXPECT_EQ(FormatHresult(0), "0x00000000");
    EXPECT_EQ(FormatHresult(MF_E_NOTACCEPTING), "0xC00D36B5");
    EXPECT_EQ(FormatHresult(0x1a), "0x0000001A");
}

}  // namespace
