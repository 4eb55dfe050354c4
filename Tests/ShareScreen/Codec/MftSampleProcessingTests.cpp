/*
 * Plays scripted answers through the transform-driving functions and checks status, error text,
 * bytes and call counts, so no real codec takes part. A TransformScript lists what each input,
 * output, drain and event poll answers; ScriptedTransform plays it and records the calls. Call
 * supplies the request and holds what comes back, while TestClock replaces real time in the
 * event-driven tests. Table cases cover the synchronous and asynchronous loops, and single tests
 * cover state that carries over between calls. The later tests build NV12 pictures with padding in
 * memory, 2D and texture buffers and expect the packed picture back.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Platform/Gpu/Device.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "ShareScreen/Codec/Mft/MftSampleProcessing.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/CaseName.h"
#include "Support/LogCapture.h"
#include "Support/Media/ScriptedTransform.h"

namespace {

using namespace ShareScreen::Mft;
using namespace Platform::Media;
using TestSupport::InputStep;
using TestSupport::ByName;
using TestSupport::LogCapture;
using TestSupport::OutputSampleKind;
using TestSupport::OutputStep;
using TestSupport::Picture2DBuffer;
using TestSupport::ScriptedTransform;
using TestSupport::TransformScript;

using Bytes = std::vector<std::uint8_t>;

// A picture whose every byte tells its position: row r of a plane holds r + column.
Bytes Numbered(std::size_t size, std::uint8_t start = 0) {
    Bytes bytes(size);
    // The counter is a uint8_t and wraps after 255, so the pattern repeats every 256 bytes. With
    // start 9 the bytes run 9, 10, ... 255, 0, 1.
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

// A clock that moves only when the code under test sleeps (or a script moves it).
struct TestClock {
    // Starts at the zero time point, which lets a test read elapsed time as now minus
    // time_point{}.
    std::chrono::steady_clock::time_point now{};
    int sleeps = 0;

    MftTiming Timing() {
        MftTiming timing;
        // Both lambdas hold this, so the clock must outlive every MftTiming taken from it and must
        // not be moved meanwhile.
        timing.now = [this] { return now; };
        timing.sleepOneMillisecond = [this] {
            // Moving the clock here is what lets a waiting loop reach its time-out without any
            // real delay.
            ++sleeps;
            now += std::chrono::milliseconds(1);
        };
        return timing;
    }
};

// One call's request over fresh output bytes.
struct Call {
    // These members stand before request because its initializer refers to them, and members are
    // built in declaration order. The tests read results from here, not from request.
    Bytes bytes;
    std::string error;
    bool keyFrame = false;
    int streamChanges = 0;
    bool streamChangeResult = true;
    // The 64 is the room in a caller-supplied output sample: the synchronous table fails a 65-byte
    // picture against it. H264 with zero width, zero height and no device is the plain byte route;
    // the NV12 test overrides those fields.
    OutputRequest request{0, 64, bytes, true, MFVideoFormat_H264, 0, 0, nullptr, {}, "H264 encoder", &keyFrame,
                          error, {}};

    Call() {
        // The lambda holds this, so a Call has to be used where it was built; a copy would count
        // stream changes in the old object. The result is read when the callback runs, so a test
        // may set streamChangeResult after construction.
        request.streamChange = [this] {
            ++streamChanges;
            return streamChangeResult;
        };
    }
};

std::shared_ptr<Sample> InputSample() {
    // Copied into the sample with time 0, duration 0 and no clean point. The local bytes end with
    // this function, so the sample must not depend on them.
    const Bytes input{1, 2, 3};
    return CreateSampleFromBytes(input.data(), 3, 0, 0, false);
}

// --- Synchronous processing -------------------------------------------------------------

struct SyncCase {
    const char* name;
    std::vector<InputStep> inputs;
    std::vector<OutputStep> outputs;
    bool drain;
    // What the stream change callback returns; false makes the whole call fail.
    bool streamChangeResult;
    TransformStatus status;
    std::string error;
    Bytes bytes;
    // Counts every ProcessInput call, refused ones included: one refusal followed by an accepted
    // retry gives 2.
    std::uint32_t processInputs;
    int streamChanges;
};

// Script steps: a bare answer, a picture's bytes, an input answer.
OutputStep Answer(HRESULT hr, std::uint32_t status = 0) {
    OutputStep step;
    step.result = hr;
    step.status = status;
    return step;
}

OutputStep Picture(Bytes bytes, OutputSampleKind kind = OutputSampleKind::Caller,
                   std::vector<std::uint32_t> eventsAfter = {}, bool cleanPoint = false) {
    // The result keeps its default, which counts as success; only the sample kind and contents
    // vary. The caller kind writes into the sample the request supplies, the own kind brings a
    // sample from the transform.
    OutputStep step;
    step.sample = kind;
    step.bytes = std::move(bytes);
    step.eventsAfter = std::move(eventsAfter);
    step.cleanPoint = cleanPoint;
    return step;
}

InputStep Input(HRESULT hr, std::vector<std::uint32_t> eventsAfter = {}) {
    InputStep step;
    step.result = hr;
    step.eventsAfter = std::move(eventsAfter);
    return step;
}

const OutputStep kNeedMore = Answer(MF_E_TRANSFORM_NEED_MORE_INPUT);
const OutputStep kStreamChange = Answer(MF_E_TRANSFORM_STREAM_CHANGE);
const InputStep kRefused = Input(MF_E_NOTACCEPTING);

class ProcessSynchronousTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(ProcessSynchronousTest, PlaysTheScript) {
    const SyncCase& c = GetParam();
    TransformScript script;
    script.inputs = c.inputs;
    script.outputs = c.outputs;
    ScriptedTransform transform(script);
    Call call;
    // Has to be set before the call below, since the callback reads it while the call runs.
    call.streamChangeResult = c.streamChangeResult;
    EXPECT_EQ(ProcessSynchronous(&transform, 0, InputSample(), c.drain, call.request), c.status);
    EXPECT_EQ(call.error, c.error);
    EXPECT_EQ(call.bytes, c.bytes);
    EXPECT_EQ(transform.record().processInputs, c.processInputs);
    EXPECT_EQ(call.streamChanges, c.streamChanges);
}

std::vector<InputStep> RefusedTimes(int count) {
    // Once the listed inputs are used up the transform accepts, so count must exceed the retry
    // limit when a case means to be refused to the end. 100 does so for the expected 1 +
    // kMaxInputRetries calls.
    return std::vector<InputStep>(static_cast<std::size_t>(count), kRefused);
}

// An empty error is expected on success, and the exact text tells failures with the same status
// apart. Four stream changes in a row use up the output tries, so that case ends in "was not
// ready" and not in "needs more input". In RefusedAndOutputFails the output error ends the call
// before the input is offered again, hence one ProcessInput. The 65-byte picture exceeds the
// 64-byte caller sample and fails with MF_E_BUFFERTOOSMALL, 0xC00D36B1.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ProcessSynchronousTest,
    ::testing::Values(
        SyncCase{"Produced", {}, {Picture({9, 8})}, false, true,
                 TransformStatus::Produced, "", {9, 8}, 1, 0},
        SyncCase{"NeedsMoreInput", {}, {kNeedMore}, false, true, TransformStatus::NeedMoreInput,
                 "H264 encoder needs more input", {}, 1, 0},
        // The refused input is offered again after an output step; its bytes make the
        // later NEED_MORE_INPUT a result.
        SyncCase{"RefusedInputThenNeedMore", {kRefused}, {Picture({7}), kNeedMore},
                 false, true, TransformStatus::Produced, "", {7}, 2, 0},
        SyncCase{"StreamChangeThenPicture", {}, {kStreamChange, Picture({5})}, false,
                 true, TransformStatus::Produced, "", {5}, 1, 1},
        SyncCase{"TypeNotSetCountsAsStreamChange", {}, {Answer(MF_E_TRANSFORM_TYPE_NOT_SET), kNeedMore}, false, true,
                 TransformStatus::NeedMoreInput, "H264 encoder needs more input", {}, 1, 1},
        SyncCase{"FourStreamChanges", {}, {kStreamChange, kStreamChange, kStreamChange, kStreamChange}, false,
                 true, TransformStatus::NeedMoreInput, "H264 encoder output was not ready", {}, 1, 4},
        SyncCase{"StreamChangeNotHandled", {}, {kStreamChange}, false, false, TransformStatus::Failed,
                 "H264 encoder stream change output type reset failed", {}, 1, 1},
        SyncCase{"OutputFails", {}, {Answer(E_FAIL, 0x100)}, false, true,
                 TransformStatus::Failed, "H264 encoder ProcessOutput failed hr=0x80004005 status=0x00000100", {}, 1,
                 0},
        SyncCase{"InputFails", {Input(E_INVALIDARG)}, {}, false, true, TransformStatus::Failed,
                 "H264 encoder ProcessInput failed hr=0x80070057", {}, 1, 0},
        SyncCase{"RefusedForEver", RefusedTimes(100), {}, false, true, TransformStatus::Failed,
                 "H264 encoder ProcessInput failed hr=0xC00D36B5", {}, 1 + kMaxInputRetries, 0},
        SyncCase{"RefusedAndOutputFails", {kRefused}, {Answer(E_UNEXPECTED)}, false, true, TransformStatus::Failed,
                 "H264 encoder ProcessOutput failed hr=0x8000FFFF status=0x00000000", {}, 1, 0},
        SyncCase{"DrainThenPicture", {}, {Picture({4, 4}, OutputSampleKind::Own)}, true, true,
                 TransformStatus::Produced, "", {4, 4}, 1, 0},
        SyncCase{"OutputTooSmallForCallerSample", {}, {Picture(Bytes(65))}, false, true,
                 TransformStatus::Failed, "H264 encoder ProcessOutput failed hr=0xC00D36B1 status=0x00000000", {},
                 1, 0}),
    ByName{});

TEST(ProcessSynchronous, DrainFailureAndDrainOrder) {
    TransformScript script;
    script.drainResult = E_FAIL;
    ScriptedTransform failing(script);
    Call call;
    EXPECT_EQ(ProcessSynchronous(&failing, 0, InputSample(), true, call.request), TransformStatus::Failed);
    EXPECT_EQ(call.error, "H264 encoder DRAIN failed hr=0x80004005");
    // The input goes in before the drain is asked for, and a failed drain ends the call with no
    // output step after it.
    EXPECT_EQ(failing.record().calls, (std::vector<std::uint32_t>{'I', 'D'}));
}

TEST(ProcessOneOutput, TransformSamplesAndKeyFrames) {
    TransformScript script;
    // With this flag the transform allocates the output samples, so the request's 64-byte sample
    // size plays no part.
    script.streamInfo.flags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    script.outputs = {Picture({1, 2}, OutputSampleKind::Own, {}, true),
                      Picture({3}, OutputSampleKind::Own),
                      Picture({}, OutputSampleKind::None)};
    ScriptedTransform transform(script);
    Call call;
    EXPECT_EQ(ProcessOneOutput(&transform, call.request), TransformStatus::Produced);
    EXPECT_TRUE(call.keyFrame);
    EXPECT_EQ(call.bytes, (Bytes{1, 2}));
    // Without replace the next picture is appended: {1, 2} followed by {3} gives {1, 2, 3}.
    call.request.replace = false;
    EXPECT_EQ(ProcessOneOutput(&transform, call.request), TransformStatus::Produced);
    // The flag was true from the first picture, so this shows that it is written for each picture
    // and not merely raised.
    EXPECT_FALSE(call.keyFrame);
    EXPECT_EQ(call.bytes, (Bytes{1, 2, 3}));
    // Success without a sample has nothing to copy.
    EXPECT_EQ(ProcessOneOutput(&transform, call.request), TransformStatus::Failed);
    EXPECT_EQ(call.error, "H264 encoder output sample copy failed");

    TransformScript broken;
    // The stream info decides who provides the sample, so a failure to get it must end the call
    // with its own message; E_NOTIMPL prints as 0x80004001.
    broken.streamInfoResult = E_NOTIMPL;
    ScriptedTransform noInfo(broken);
    EXPECT_EQ(ProcessOneOutput(&noInfo, call.request), TransformStatus::Failed);
    EXPECT_EQ(call.error, "H264 encoder GetOutputStreamInfo failed hr=0x80004001");
}

TEST(ProcessOneOutput, StreamChangeIsLogged) {
    // The capture has to exist before the call whose log line it counts.
    LogCapture log;
    TransformScript script;
    script.outputs = {kStreamChange};
    ScriptedTransform transform(script);
    Call call;
    // A single output step reports the change as a status of its own, which lets the caller's loop
    // decide whether to try again.
    EXPECT_EQ(ProcessOneOutput(&transform, call.request), TransformStatus::StreamChanged);
    EXPECT_EQ(log.Count("H264 encoder stream change hr=0xC00D6D61"), 1u);
}

// --- Asynchronous processing ------------------------------------------------------------

struct AsyncCase {
    const char* name;
    std::vector<InputStep> inputs;
    std::vector<OutputStep> outputs;
    // Events the transform queues when it is told to drain; cases that do not drain leave this
    // empty.
    std::vector<std::uint32_t> eventsAfterDrain;
    // An event type that every poll finds once nothing else is queued, or 0 for a transform that
    // falls silent.
    std::uint32_t endlessEvent;
    bool drain;
    TransformStatus status;
    std::string error;
    Bytes bytes;
    std::uint32_t processInputs;
    // The expected value of the in/out flag after the call: true when the transform asked for an
    // input that has not been given yet.
    bool pendingAfter;
};

class ProcessAsynchronousTest : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(ProcessAsynchronousTest, PlaysTheScriptOnTheTestClock) {
    const AsyncCase& c = GetParam();
    TestClock clock;
    TransformScript script;
    script.async = true;
    script.inputs = c.inputs;
    script.outputs = c.outputs;
    script.eventsAfterDrain = c.eventsAfterDrain;
    script.endlessEvent = c.endlessEvent;
    // A transform that keeps talking: every poll takes 10 ms.
    script.onGetEvent = [&clock, endless = c.endlessEvent != 0] {
        if (endless) {
            clock.now += std::chrono::milliseconds(10);
        }
    };
    ScriptedTransform transform(script);
    Call call;
    call.request.timing = clock.Timing();
    // A drain may give several pictures in one call, and they have to add up: {1, 1} and {2}
    // become {1, 1, 2}. With replace the last would wipe out the others.
    call.request.replace = !c.drain;
    // Starts false, so the transform has not asked for input yet and the call has to offer its
    // sample directly.
    bool pending = false;
    EXPECT_EQ(ProcessAsynchronous(&transform, 0, InputSample(), c.drain, pending, call.request), c.status);
    EXPECT_EQ(call.error, c.error);
    EXPECT_EQ(call.bytes, c.bytes);
    EXPECT_EQ(transform.record().processInputs, c.processInputs);
    EXPECT_EQ(pending, c.pendingAfter);
    // Bounds the whole call in test time. A talkative poll moves the clock by 10 ms at once, so
    // the limit leaves room for one such step beyond 1000 ms.
    EXPECT_LE(clock.now - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(1010));
}

const std::vector<std::uint32_t> kHaveOutput{METransformHaveOutput};

// A refused direct input is not an error yet: the call waits for METransformNeedInput and offers
// the sample again, giving 2 ProcessInput calls. Another failure code, such as E_INVALIDARG, ends
// it at once. After a silent time-out an accepted input still gets one last output step, so that
// case is Produced while the time-out text stays in error. A request for input that comes after
// the sample is in cannot be served by this call and leaves pending true.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ProcessAsynchronousTest,
    ::testing::Values(
        AsyncCase{"SilentAndInputRefused", {kRefused}, {}, {}, 0, false, TransformStatus::Failed,
                  "H264 encoder async event timeout", {}, 1, false},
        AsyncCase{"SilentInputTakenLastStepProduces", {}, {Picture({6})}, {}, 0, false,
                  TransformStatus::Produced, "H264 encoder async event timeout", {6}, 1, false},
        AsyncCase{"SilentInputTakenNothingOut", {}, {}, {}, 0, false, TransformStatus::NeedMoreInput,
                  "H264 encoder async event timeout", {}, 1, false},
        AsyncCase{"TalkativeInputTaken", {}, {}, {}, METransformMarker, false, TransformStatus::NeedMoreInput,
                  "H264 encoder async timeout inputSubmitted=YES", {}, 1, false},
        AsyncCase{"TalkativeInputRefused", {kRefused}, {}, {}, METransformMarker, false, TransformStatus::Failed,
                  "H264 encoder async timeout inputSubmitted=NO", {}, 1, false},
        AsyncCase{"HaveOutput", {Input(S_OK, kHaveOutput)}, {Picture({1})}, {}, 0, false,
                  TransformStatus::Produced, "", {1}, 1, false},
        AsyncCase{"RefusedThenAskedFor",
                  {Input(MF_E_NOTACCEPTING, {METransformNeedInput}), Input(S_OK, kHaveOutput)},
                  {Picture({2})}, {}, 0, false, TransformStatus::Produced, "", {2}, 2,
                  false},
        AsyncCase{"AskedForMoreAfterTheInput", {Input(S_OK, {METransformNeedInput})},
                  {}, {}, 0, false,
                  TransformStatus::NeedMoreInput, "H264 encoder async event timeout", {}, 1, true},
        AsyncCase{"DrainCollectsUntilComplete", {}, {Picture({1, 1}), Picture({2})},
                  {METransformHaveOutput, METransformHaveOutput, METransformDrainComplete}, 0, true,
                  TransformStatus::Produced, "", {1, 1, 2}, 1, false},
        AsyncCase{"OutputFails", {Input(S_OK, kHaveOutput)}, {Answer(E_FAIL)}, {}, 0, false, TransformStatus::Failed,
                  "H264 encoder ProcessOutput failed hr=0x80004005 status=0x00000000", {}, 1, false},
        AsyncCase{"DirectInputFails", {Input(E_INVALIDARG)}, {}, {}, 0, false, TransformStatus::Failed,
                  "H264 encoder direct ProcessInput failed hr=0x80070057", {}, 1, false}),
    ByName{});

TEST(ProcessAsynchronous, ThePendingFlagFeedsTheNextCall) {
    TestClock clock;
    TransformScript script;
    script.async = true;
    // First input: output, then a request for the next input.
    script.inputs = {Input(S_OK, {METransformHaveOutput, METransformNeedInput}), Input(S_OK, kHaveOutput)};
    script.outputs = {Picture({1}), Picture({2})};
    ScriptedTransform transform(script);
    // Lives outside the blocks because the caller keeps it from one call to the next, while each
    // Call starts with fresh bytes.
    bool pending = false;
    {
        Call call;
        call.request.timing = clock.Timing();
        EXPECT_EQ(ProcessAsynchronous(&transform, 0, InputSample(), false, pending, call.request),
                  TransformStatus::Produced);
        // The call returns at the output event, so the METransformNeedInput behind it stays in the
        // transform's queue.
        EXPECT_EQ(call.bytes, Bytes{1});
    }
    // The NeedInput is still queued; it sets the flag on the next call once that input is in.
    {
        Call call;
        call.request.timing = clock.Timing();
        // The sample goes in directly and queues a second output event behind the old request. The
        // loop then reads the request first, which sets pending, and the output event next, which
        // yields {2}.
        EXPECT_EQ(ProcessAsynchronous(&transform, 0, InputSample(), false, pending, call.request),
                  TransformStatus::Produced);
        EXPECT_EQ(call.bytes, Bytes{2});
        EXPECT_TRUE(pending);
    }
    {
        TransformScript refusing;
        refusing.async = true;
        refusing.inputs = {Input(S_OK, kHaveOutput)};
        refusing.outputs = {Picture({3})};
        // A new transform has no request queued, so the true flag comes from the previous call
        // alone. Giving the input uses it up, and a single ProcessInput suffices.
        ScriptedTransform next(refusing);
        Call call;
        call.request.timing = clock.Timing();
        EXPECT_EQ(ProcessAsynchronous(&next, 0, InputSample(), false, pending, call.request),
                  TransformStatus::Produced);
        EXPECT_FALSE(pending);
        EXPECT_EQ(next.record().processInputs, 1u);
    }
}

TEST(WaitForTransformEvent, FailuresAndFailedEvents) {
    TestClock clock;
    std::uint32_t type = 7;
    std::string error;
    // The braces matter: with TransformScript() in their place this line would declare a function.
    // The script is not async, so GetEvent answers E_NOTIMPL, 0x80004001.
    ScriptedTransform syncTransform(TransformScript{});
    EXPECT_FALSE(WaitForTransformEvent(&syncTransform, type, 10, "H264 decoder", error, clock.Timing()));
    EXPECT_EQ(error, "H264 decoder GetEvent failed hr=0x80004001");
    EXPECT_FALSE(WaitForTransformEvent(nullptr, type, 10, "H264 decoder", error, clock.Timing()));
    EXPECT_EQ(error, "H264 decoder QueryInterface(IMFMediaEventGenerator) failed hr=0x80004003");

    TransformScript script;
    script.async = true;
    ScriptedTransform transform(script);
    // The poll itself succeeds here, but the event carries a failed status. The wait returns false
    // and still reports the event's type.
    transform.events().Queue(METransformHaveOutput, MF_E_INVALIDMEDIATYPE);
    EXPECT_FALSE(WaitForTransformEvent(&transform, type, 10, "H264 decoder", error, clock.Timing()));
    EXPECT_EQ(type, METransformHaveOutput);
    EXPECT_EQ(error, "H264 decoder event failed status=0xC00D36B4");
    // A zero time-out still polls once.
    transform.events().Queue(METransformNeedInput);
    EXPECT_TRUE(WaitForTransformEvent(&transform, type, 0, "H264 decoder", error, clock.Timing()));
    EXPECT_EQ(type, METransformNeedInput);
    // None of the calls so far has slept: failures and events already queued return at once.
    EXPECT_EQ(clock.sleeps, 0);
    // Polls once a millisecond until the time-out.
    EXPECT_FALSE(WaitForTransformEvent(&transform, type, 10, "H264 decoder", error, clock.Timing()));
    EXPECT_EQ(error, "H264 decoder async event timeout");
    // A time-out clears the type, so the METransformNeedInput of the previous call cannot be taken
    // for a new event.
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(clock.sleeps, 10);
}

// --- Copy-out ---------------------------------------------------------------------------

// NV12 of width x height laid out at `pitch` with `rows` luma rows and `chromaRows`
// (default height / 2) chroma rows: luma byte = row, chroma byte = 200 + row.
Bytes PaddedNv12(std::uint32_t width, std::uint32_t height, std::uint32_t pitch, std::uint32_t rows,
                 std::uint32_t chromaRows = 0) {
    // Padding is 0xEE so that a copy using the wrong pitch or row count shows up in the
    // comparison. The size is pitch x (rows + chroma rows): 64x32 at pitch 80 with 40 luma rows
    // takes 80 x (40 + 16) = 4480 bytes. Widening pitch first keeps the product out of 32 bits.
    Bytes bytes(std::size_t{pitch} * (rows + std::max(chromaRows, height / 2)), 0xEE);
    for (std::uint32_t row = 0; row < height; ++row) {
        // The cast wraps, so row 256 holds 0 again.
        std::fill_n(bytes.begin() + std::size_t{row} * pitch, width, static_cast<std::uint8_t>(row));
    }
    for (std::uint32_t row = 0; row < height / 2; ++row) {
        // Chroma starts after all the luma rows, padding rows included, and not after height. U
        // and V share a row, so half as many rows keep the full width. Row 56 wraps to 0.
        std::fill_n(bytes.begin() + std::size_t{pitch} * (rows + row), width, static_cast<std::uint8_t>(200 + row));
    }
    return bytes;
}

Bytes PackedNv12(std::uint32_t width, std::uint32_t height) {
    // With pitch equal to width and rows equal to height nothing is padding, which is the form a
    // finished copy is compared with.
    return PaddedNv12(width, height, width, height);
}

std::shared_ptr<Sample> SampleOf(std::vector<std::shared_ptr<MediaBuffer>> buffers) {
    std::shared_ptr<Sample> sample;
    MFCreateSample(&sample);
    // The order is kept, and the tests of buffer choice rely on it.
    for (auto& buffer : buffers) {
        sample->AddBuffer(buffer);
    }
    return sample;
}

std::shared_ptr<MediaBuffer> MemoryOf(const Bytes& bytes) {
    // The sample is only a way to get a filled memory buffer; the shared pointer keeps the buffer
    // alive after the sample is gone.
    std::shared_ptr<Sample> sample;
    MakeSampleFromBytes(bytes, &sample);
    std::shared_ptr<MediaBuffer> buffer;
    sample->GetBufferByIndex(0, &buffer);
    return buffer;
}

std::shared_ptr<MediaType> CurrentNv12(std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    std::shared_ptr<MediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, width, height);
    // A stride of 0 leaves the attribute out altogether, so the copy has to manage without it.
    if (stride != 0) {
        type->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
    }
    return type;
}

struct ContiguousCase {
    const char* name;
    std::uint32_t typeHeight;  // 0: no current type
    std::uint32_t stride;
    // How the bytes are really laid out, as against the height and stride that the type claims.
    std::uint32_t bufferPitch, bufferRows;
    bool ok;
};

class ContiguousCopyTest : public ::testing::TestWithParam<ContiguousCase> {};

TEST_P(ContiguousCopyTest, CopiesVisiblePlanesOutOfTheBuffer) {
    const ContiguousCase& c = GetParam();
    LogCapture log;
    TransformScript script;
    if (c.typeHeight != 0) {
        script.currentOutputType = CurrentNv12(1920, c.typeHeight, c.stride);
    }
    ScriptedTransform transform(script);
    Bytes picture;
    // The visible size stays 1920x1080 while the buffer may hold more. In StrideWithoutTheBytes it
    // has 1920 x 1632 = 3133440 bytes, but at the claimed stride the visible chroma rows would end
    // near 2048 x (1088 + 540) = 3334144, so the copy must refuse.
    const bool ok = CopyDecodedNv12(&transform, 0, SampleOf({MemoryOf(PaddedNv12(1920, 1080, c.bufferPitch, c.bufferRows, c.bufferRows / 2))}),
                                    nullptr, 1920, 1080, picture);
    ASSERT_EQ(ok, c.ok);
    if (ok) {
        EXPECT_EQ(picture, PackedNv12(1920, 1080));
    } else {
        EXPECT_EQ(log.Count("H264 decoder NV12 output too small bytes="), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ContiguousCopyTest,
                         ::testing::Values(ContiguousCase{"ExactSize", 0, 0, 1920, 1080, true},
                                           ContiguousCase{"PaddedRows", 1088, 0, 1920, 1088, true},
                                           ContiguousCase{"PaddedRowsAndStride", 1088, 2048, 2048, 1088, true},
                                           ContiguousCase{"StrideWithoutTheBytes", 1088, 2048, 1920, 1088, false}),
                         ByName{});

TEST(CopyNv12Planes, RefusesSourcesShorterThanThePlanes) {
    const Bytes source = PaddedNv12(64, 32, 80, 40);
    // The byte already there must disappear: a successful copy replaces the destination.
    Bytes picture{1};
    EXPECT_TRUE(CopyNv12Planes(source, 80, 64, 32, 40, picture));
    EXPECT_EQ(picture, PackedNv12(64, 32));
    const std::span<const std::uint8_t> whole(source);
    Bytes untouched{1};
    // The missing byte is padding, as the last row uses 64 of its 80 bytes, and the source is
    // refused all the same: it must hold every row at full pitch.
    EXPECT_FALSE(CopyNv12Planes(whole.first(whole.size() - 1), 80, 64, 32, 40, untouched));
    // 41 luma rows would need 80 x (41 + 16) = 4560 bytes, and the source has 4480.
    EXPECT_FALSE(CopyNv12Planes(source, 80, 64, 32, 41, untouched));  // more rows than the bytes hold
    EXPECT_FALSE(CopyNv12Planes(source, 63, 64, 32, 32, untouched));  // pitch below width
    EXPECT_FALSE(CopyNv12Planes(source, 80, 64, 32, 31, untouched));  // rows below height
    EXPECT_FALSE(CopyNv12Planes({}, 80, 64, 32, 40, untouched));
    // pitch x rows wraps in 32 bits.
    EXPECT_FALSE(CopyNv12Planes(source, 0x10000, 64, 2, 0x10000, untouched));
    // A refused copy leaves the destination as it was, in each of the cases above.
    EXPECT_EQ(untouched, Bytes{1});
}

TEST(CopyNv12From2DBuffer, TakesTheFirstTopDownBufferThatHoldsThePicture) {
    // A negative pitch marks a picture stored bottom row first.
    auto bottomUp = std::make_shared<Picture2DBuffer>(PaddedNv12(64, 32, 64, 32), -64);
    auto shortPadded = std::make_shared<Picture2DBuffer>(PaddedNv12(64, 32, 128, 32), 128);
    auto padded = std::make_shared<Picture2DBuffer>(PaddedNv12(64, 32, 128, 40), 128);
    Bytes picture;
    // The short buffer claims 40 rows but holds 32.
    EXPECT_TRUE(CopyNv12From2DBuffer(SampleOf({MemoryOf({1}), bottomUp, shortPadded, padded}), 64, 32, 40, picture));
    EXPECT_EQ(picture, PackedNv12(64, 32));
    // Buffers that were passed over must be unlocked too, not just the one that was copied.
    EXPECT_EQ(bottomUp->openLocks() + shortPadded->openLocks() + padded->openLocks(), 0);
    Bytes none;
    // Here the size fits exactly, 64 x 48 = 3072 bytes, so the pitch's sign alone is the reason to
    // refuse.
    EXPECT_FALSE(CopyNv12From2DBuffer(SampleOf({bottomUp}), 64, 32, 32, none));
    EXPECT_TRUE(none.empty());
}

class DxgiCopy : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // device without checking it.
        ASSERT_TRUE(CreateMftD3D11Device(device_, error)) << error;
    }

    std::shared_ptr<MediaBuffer> TextureBuffer(Platform::Gpu::DXGI_FORMAT format, std::uint32_t width,
                                               std::uint32_t height, const Bytes& packed, std::uint32_t slices = 1) {
        auto texture = Platform::Gpu::Testing::makeTexture(
            *device_.device, Platform::Gpu::Testing::textureDesc(format, width, height, 0, slices), packed);
        std::shared_ptr<MediaBuffer> buffer;
        // Wraps the last slice: index 1 of two, or 0 of one. EXPECT is used because gtest's ASSERT
        // macros need a function that returns void.
        EXPECT_EQ(MFCreateDXGISurfaceBuffer(texture, slices - 1, false, &buffer), S_OK);
        return buffer;
    }

    MftD3D11Device device_;
    LogCapture log_;
};

TEST_F(DxgiCopy, ReadsAnNv12SliceAtThePaddedMapPitch) {
    // 100 bytes a row are stored at a 256-byte pitch.
    Bytes slices = PackedNv12(100, 20);
    // Differs from the first slice, so reading slice 0 by mistake would fail the comparison. Each
    // slice is 100 x 30 = 3000 bytes.
    const Bytes second = Numbered(slices.size(), 9);
    slices.insert(slices.end(), second.begin(), second.end());
    Bytes picture;
    ASSERT_TRUE(CopyNv12FromDxgiBuffer(SampleOf({TextureBuffer(Platform::Gpu::DXGI_FORMAT_NV12, 100, 20, slices, 2)}),
                                       device_, 100, 20, picture));
    EXPECT_EQ(picture, second);
    // Every mapping made for the read has to be closed again once the copy is done.
    EXPECT_EQ(device_.device->counters().openMappings.load(), 0);
}

TEST_F(DxgiCopy, ANonNv12TextureIsSkippedForThe2DAndContiguousPaths) {
    auto bgra = TextureBuffer(Platform::Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 64, 32, Bytes(64 * 32 * 4, 1));
    auto twoD = std::make_shared<Picture2DBuffer>(PaddedNv12(64, 32, 64, 32), 64);
    Bytes picture;
    // The texture comes first and is refused for its format, which is logged but does not end the
    // copy: the 2D buffer behind it supplies the picture. No transform is needed, as the visible
    // size is passed in.
    ASSERT_TRUE(CopyDecodedNv12(nullptr, 0, SampleOf({bgra, twoD}), &device_, 64, 32, picture));
    EXPECT_EQ(picture, PackedNv12(64, 32));
    EXPECT_EQ(log_.Count("H264 decoder DXGI output skipped: expected NV12 texture"), 1u);

    Bytes contiguous;
    // Plain memory fits neither the texture nor the 2D path, so this reaches the contiguous copy
    // even though a device is given.
    ASSERT_TRUE(CopyDecodedNv12(nullptr, 0, SampleOf({MemoryOf(PackedNv12(64, 32))}), &device_, 64, 32, contiguous));
    EXPECT_EQ(contiguous, PackedNv12(64, 32));

    MftD3D11Device empty;
    EXPECT_FALSE(CopyNv12FromDxgiBuffer(SampleOf({bgra}), empty, 64, 32, picture));
}

TEST_F(DxgiCopy, ADecoderOutputOnTheDeviceBecomesTheRequestsBytes) {
    TransformScript script;
    script.streamInfo.flags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    script.currentOutputType = CurrentNv12(64, 32, 0);
    OutputStep step;
    step.sample = OutputSampleKind::Own;
    step.ownBuffer = TextureBuffer(Platform::Gpu::DXGI_FORMAT_NV12, 64, 32, PackedNv12(64, 32));
    step.cleanPoint = true;
    script.outputs = {step};
    ScriptedTransform transform(script);
    Call call;
    // The NV12 subtype, with the size and device below, makes the output step copy out a decoded
    // picture instead of the sample's raw bytes. The result is 64 x 48 = 3072 bytes, well beyond
    // the request's 64, which does not limit samples the transform provides.
    call.request.outputSubtype = MFVideoFormat_NV12;
    call.request.width = 64;
    call.request.height = 32;
    call.request.device = &device_;
    EXPECT_EQ(ProcessOneOutput(&transform, call.request), TransformStatus::Produced) << call.error;
    EXPECT_EQ(call.bytes, PackedNv12(64, 32));
    // The clean point is read from the sample, so it is reported on the texture route as well.
    EXPECT_TRUE(call.keyFrame);
}

TEST(CreateSampleFromBytes, CarriesTimeDurationAndCleanPoint) {
    const Bytes bytes{1, 2, 3, 4, 5};
    // Media Foundation counts time in units of 100 ns, so 166'666 is about 16.7 ms, one frame at
    // 60 per second.
    auto sample = CreateSampleFromBytes(bytes.data(), 5, 400, 166'666, true);
    ASSERT_NE(sample, nullptr);
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::uint32_t cleanPoint = 0;
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
    EXPECT_EQ(sample->GetUINT32(MFSampleExtension_CleanPoint, &cleanPoint), S_OK);
    EXPECT_EQ(time, 400);
    EXPECT_EQ(duration, 166'666);
    EXPECT_EQ(cleanPoint, 1u);
    Bytes copied{9};
    // The last argument is replace; false puts the five bytes after the 9 already there, six in
    // all.
    EXPECT_TRUE(CopySampleBytes(sample, copied, false));
    EXPECT_EQ(copied, (Bytes{9, 1, 2, 3, 4, 5}));
    // A sample that is not a clean point lacks the attribute altogether instead of holding 0.
    EXPECT_FALSE(CreateSampleFromBytes(bytes.data(), 5, 0, 0, false)->Has(MFSampleExtension_CleanPoint));
    EXPECT_EQ(CreateSampleFromBytes(bytes.data(), 0, 0, 0, false), nullptr);
    EXPECT_EQ(CreateSampleFromBytes(nullptr, 5, 0, 0, false), nullptr);
    EXPECT_FALSE(CopySampleBytes(nullptr, copied, true));
    // The null sample was copied with replace set, yet the six bytes remain: a failed copy does
    // not clear the destination.
    EXPECT_EQ(copied.size(), 6u);
}

}  // namespace
