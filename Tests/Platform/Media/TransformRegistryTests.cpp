/*
 * Checks which video encoders a registry offers and how one is activated, through the global entry
 * points MFTEnumEx and CoCreateInstance. Those calls take no registry argument, so each test
 * builds one and installs it with a ScopedTransformRegistry that has to stay alive while the calls
 * run. The first test compares friendly names per policy, transform kind and format pair. The
 * second wraps a real entry's factory with counters to follow one object from activation to
 * shutdown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "Platform/Media/Objects/Utf16.h"

namespace {

using namespace Platform::Media;

// Keeps the order of enumeration, so comparing with an expected list also checks the order. A name
// that does not convert to UTF-8 becomes "?", which makes the comparison fail instead of dropping
// the entry.
std::vector<std::string> names(const std::vector<std::shared_ptr<Activate>>& activates) {
    std::vector<std::string> out;
    for (const auto& activate : activates) {
        std::u16string wide;
        activate->GetString(MFT_FRIENDLY_NAME_Attribute, &wide);
        out.push_back(Utf16ToUtf8(wide).value_or("?"));
    }
    return out;
}

std::vector<std::string> enumerate(std::uint32_t kind, const Guid& input, const Guid& output) {
    const RegisterTypeInfo in{MFMediaType_Video, input};
    const RegisterTypeInfo out{MFMediaType_Video, output};
    std::vector<std::shared_ptr<Activate>> activates;
    // EXPECT rather than ASSERT, because this function returns a value and ASSERT needs a void
    // one.
    EXPECT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, kind | MFT_ENUM_FLAG_SORTANDFILTER, &in, &out, &activates), S_OK);
    return names(activates);
}

struct SystemCase {
    AccelerationPolicy policy;
    std::uint32_t kind;
    Guid input;
    Guid output;
    std::vector<std::string> expected;
};

// Under PlatformEngines a HARDWARE query lists the libx264 and libx265 encoders; under GpuOnly the
// same query is empty, while SYNCMFT still finds libx264. HEVC has no SYNCMFT entry under
// PlatformEngines, and YUY2 input matches no H.264 encoder there.
TEST(SystemTransforms, EnumerationFollowsThePolicyAndNeverOffersSoftwareHevc) {
    // No render node opens on the build machines, so no VA-API entry appears here.
    const SystemCase cases[] = {
        {AccelerationPolicy::PlatformEngines, MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_NV12, MFVideoFormat_H264,
         {"libx264 H.264 encoder"}},
        {AccelerationPolicy::PlatformEngines, MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_AYUV, MFVideoFormat_HEVC,
         {"libx265 HEVC encoder"}},
        {AccelerationPolicy::PlatformEngines, MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_YUY2, MFVideoFormat_H264, {}},
        {AccelerationPolicy::PlatformEngines, MFT_ENUM_FLAG_SYNCMFT, MFVideoFormat_NV12, MFVideoFormat_H264,
         {"libx264 H.264 encoder"}},
        {AccelerationPolicy::PlatformEngines, MFT_ENUM_FLAG_SYNCMFT, MFVideoFormat_NV12, MFVideoFormat_HEVC, {}},
        {AccelerationPolicy::GpuOnly, MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_NV12, MFVideoFormat_H264, {}},
        {AccelerationPolicy::GpuOnly, MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_NV12, MFVideoFormat_HEVC, {}},
        {AccelerationPolicy::GpuOnly, MFT_ENUM_FLAG_SYNCMFT, MFVideoFormat_NV12, MFVideoFormat_H264,
         {"libx264 H.264 encoder"}},
    };
    for (const SystemCase& c : cases) {
        // Installed anew on each pass, so a case sees just the registry made for its own policy.
        ScopedTransformRegistry scope(MakeSystemTransformRegistry(c.policy));
        EXPECT_EQ(enumerate(c.kind, c.input, c.output), c.expected)
            << "policy " << static_cast<int>(c.policy) << " kind " << c.kind;
    }
}

TEST(TransformRegistry, ActivationCreatesOnceAndShutdownObjectReleases) {
    auto registry = std::make_shared<TransformRegistry>();
    int created = 0;
    int shutdowns = 0;
    TransformEntry entry = Libx264EncoderEntry(MFT_ENUM_FLAG_ASYNCMFT);
    // The original factory is copied out before the field is overwritten, so the counting wrapper
    // can still call it.
    auto create = entry.create;
    entry.create = [&created, create] {
        ++created;
        return create();
    };
    entry.onShutdownObject = [&shutdowns] { ++shutdowns; };
    // The id that CoCreateInstance is asked for at the end; the second lookup there differs in the
    // first field alone and must miss.
    entry.classId = Guid{0x12345678, 1, 2, {}};
    registry->Register(entry);
    ScopedTransformRegistry scope(registry);

    // The entry is registered as ASYNCMFT, so a query for synchronous transforms must not list it.
    EXPECT_TRUE(enumerate(MFT_ENUM_FLAG_SYNCMFT, MFVideoFormat_NV12, MFVideoFormat_H264).empty());
    std::vector<std::shared_ptr<Activate>> activates;
    // Null type filters match whatever the input and output formats are.
    ASSERT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_ASYNCMFT, nullptr, nullptr, &activates), S_OK);
    ASSERT_EQ(activates.size(), 1u);
    std::shared_ptr<Transform> a;
    std::shared_ptr<Transform> b;
    activates[0]->ActivateObject(&a);
    activates[0]->ActivateObject(&b);
    // The second activation hands back the object made by the first, so the factory has run once.
    EXPECT_EQ(a, b);
    EXPECT_EQ(created, 1);
    // Runs the entry's hook and shuts the transform down. The pointer a still holds the object,
    // which is why it can be called afterwards.
    activates[0]->ShutdownObject();
    EXPECT_EQ(shutdowns, 1);
    // A shut-down transform refuses work.
    EXPECT_EQ(a->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), MF_E_SHUTDOWN);

    std::shared_ptr<Transform> byClass;
    EXPECT_EQ(CoCreateInstance(Guid{0x12345678, 1, 2, {}}, &byClass), S_OK);
    EXPECT_EQ(CoCreateInstance(Guid{0x87654321, 1, 2, {}}, &byClass), REGDB_E_CLASSNOTREG);
}

}  // namespace
