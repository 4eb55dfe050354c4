/*
 * Exercises the Direct3D 11 style device: texture storage and row pitch, staging copies, refused
 * arguments, adapter choice, object lifetime and render target clearing. The pixel tests put known
 * bytes into a texture, act on it through the immediate context or a view, and compare what they
 * read back. Reading on the CPU takes a fixed order: copy into a staging texture, Map it, step
 * through the rows at RowPitch, then Unmap. Each test creates its own devices, so no texture or
 * counter carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/RenderTarget.h"
#include "Platform/Gpu/VideoProcessor.h"
#include "Support/Video/GpuTestSupport.h"

namespace Platform::Gpu {
namespace {

using Testing::makeTexture;
using Testing::stagingDesc;
using Testing::textureDesc;

TEST(GpuDeviceTest, MappedRowsSitAtThePaddedPitch) {
    auto device = Device::create({});
    auto context = device->GetImmediateContext();
    // 3x2 BGRA: 12 bytes a row, stored at a pitch of 256.
    std::vector<std::uint8_t> packed(24);
    for (std::size_t i = 0; i < packed.size(); ++i) {
        // The bytes run from 1 to 24 without a repeat or a zero, so a row read from the wrong
        // offset cannot match by chance.
        packed[i] = static_cast<std::uint8_t>(i + 1);
    }
    auto source = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 3, 2));
    // The source pitch of 12 describes the packed input, 3 pixels of 4 bytes, and not the
    // texture's own pitch.
    ASSERT_EQ(context->UpdateSubresource(source.get(), 0, nullptr, packed.data(), 12, 0), S_OK);
    auto staging = makeTexture(*device, stagingDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 3, 2));
    ASSERT_EQ(context->CopyResource(staging.get(), source.get()), S_OK);

    MappedSubresource mapped;
    ASSERT_EQ(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    EXPECT_EQ(mapped.RowPitch, 256u);
    EXPECT_EQ(staging->mapCount(0), 1u);
    // Reading the second row at the pitch finds it; reading it packed does not.
    EXPECT_EQ(std::memcmp(mapped.pData + mapped.RowPitch, packed.data() + 12, 12), 0);
    // Offset 12 is still inside the first row's 256 bytes, just past its three pixels, so it must
    // not show the second row.
    EXPECT_NE(std::memcmp(mapped.pData + 12, packed.data() + 12, 12), 0);
    context->Unmap(staging.get(), 0);
    EXPECT_EQ(staging->mapCount(0), 0u);
    // readBack returns the rows without their padding, which is why the result can be compared
    // with the packed input directly.
    EXPECT_EQ(Testing::readBack(*device, source), packed);

    DeviceOptions packedOptions;
    packedOptions.pitchAlignment = 1;
    auto packedDevice = Device::create(packedOptions);
    // With an alignment of 1 nothing is rounded up: an NV12 row of 6 pixels takes one byte per
    // luma sample, so 6 bytes.
    EXPECT_EQ(makeTexture(*packedDevice, textureDesc(DXGI_FORMAT_NV12, 6, 4))->rowPitch(), 6u);
}

// A staging copy of a texture in memory shares its storage until either is written:
// mapping it hands out the source's pixels, and a later write to the source leaves the
// copy as it was, in the staging texture's earlier storage when that is free.
TEST(GpuDeviceTest, AStagingCopySharesStorageUntilTheSourceIsWritten) {
    auto device = Device::create({});
    auto context = device->GetImmediateContext();
    // A full picture is 16 * 4 pixels of 4 bytes, 256 bytes in all, in rows of 64, the pitch given
    // to UpdateSubresource below.
    const auto picture = [](std::uint8_t value) { return std::vector<std::uint8_t>(16 * 4 * 4, value); };
    auto source = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 4));
    auto staging = makeTexture(*device, stagingDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 4));
    // The cast picks the const overload of sliceData, which only looks. The non-const one is for
    // writing and would separate textures that share storage. The address is noted before the copy
    // so that this storage can be recognised later.
    const std::uint8_t* stagingOwn = static_cast<const Texture2D&>(*staging).sliceData(0);
    ASSERT_EQ(context->UpdateSubresource(source.get(), 0, nullptr, picture(1).data(), 64, 0), S_OK);
    ASSERT_EQ(context->CopyResource(staging.get(), source.get()), S_OK);

    MappedSubresource mapped;
    ASSERT_EQ(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    // Equal addresses show that neither the copy nor the mapping has moved any pixels.
    EXPECT_EQ(mapped.pData, static_cast<const Texture2D&>(*source).sliceData(0));
    context->Unmap(staging.get(), 0);

    // Written whole, the source takes the staging texture's earlier storage; the copy keeps 1s.
    std::uint8_t* written = source->sliceDataForOverwrite(0);
    EXPECT_EQ(written, stagingOwn);
    // The pointer now leads to other storage, so the old pixels cannot be relied on. The fill
    // therefore covers the whole slice, row padding included.
    std::memset(written, 2, source->bytesPerSlice());
    EXPECT_EQ(Testing::readBack(*device, staging), picture(1));
    EXPECT_EQ(Testing::readBack(*device, source), picture(2));

    // Written in part, the source keeps the rest of its pixels.
    ASSERT_EQ(context->CopyResource(staging.get(), source.get()), S_OK);
    // Only one byte changes, so the source must get its own copy of the other pixels before the
    // write. Without that, either the rest of its 2s would be lost or the 9 would show up in the
    // staging copy.
    source->sliceData(0)[0] = 9;
    auto expected = picture(2);
    expected[0] = 9;
    EXPECT_EQ(Testing::readBack(*device, source), expected);
    EXPECT_EQ(Testing::readBack(*device, staging), picture(2));
}

// A texture made after another of the same size went away reuses its memory, cleared.
TEST(GpuDeviceTest, ANewTextureReusesTheMemoryOfOneThatWentAwayCleared) {
    auto device = Device::create({});
    auto first = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 4));
    const std::uint8_t* memory = static_cast<const Texture2D&>(*first).sliceData(0);
    // Filled with 7s so that any byte left uncleared in the reused memory shows up in the final
    // comparison.
    std::memset(first->sliceData(0), 7, first->bytesPerSlice());
    // This drops the last reference to the texture. From here on the saved address is only
    // compared, never read through.
    first.reset();
    // A texture of half the height is made first and kept; it must not use up the freed memory,
    // which the next one of the full size is expected to get.
    auto other = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 2));
    auto second = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 4));
    EXPECT_EQ(static_cast<const Texture2D&>(*second).sliceData(0), memory);
    EXPECT_EQ(Testing::readBack(*device, second), std::vector<std::uint8_t>(16 * 4 * 4, 0));
}

TEST(GpuDeviceTest, CopiesOneSliceOfAnNv12Array) {
    auto device = Device::create({});
    auto context = device->GetImmediateContext();
    // Three 4x4 NV12 slices of 24 bytes, each filled with its own pattern.
    std::vector<std::uint8_t> slices;
    // Slice 0 holds 0 to 23, slice 1 holds 50 to 73 and slice 2 holds 100 to 123. The ranges do
    // not overlap, so a copy from the wrong slice is noticed. The 24 bytes are 16 of luma and 8 of
    // interleaved chroma.
    for (std::uint8_t slice = 0; slice < 3; ++slice) {
        for (std::uint8_t i = 0; i < 24; ++i) {
            slices.push_back(static_cast<std::uint8_t>(slice * 50 + i));
        }
    }
    auto array = makeTexture(*device, textureDesc(DXGI_FORMAT_NV12, 4, 4, D3D11_BIND_DECODER, 3), slices);
    auto staging = makeTexture(*device, stagingDesc(DXGI_FORMAT_NV12, 4, 4));
    ASSERT_EQ(context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, array.get(), 2, nullptr), S_OK);
    // Slice 2 starts at byte 2 * 24 = 48 of the packed input and runs to its end.
    EXPECT_EQ(Testing::readBack(*device, staging), std::vector<std::uint8_t>(slices.begin() + 48, slices.end()));
    // The array has slices 0 to 2 and the staging texture only slice 0, so source index 3 and, in
    // the next call, destination index 1 are the first ones out of range.
    EXPECT_EQ(context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, array.get(), 3, nullptr), E_INVALIDARG);
    EXPECT_EQ(context->CopySubresourceRegion(staging.get(), 1, 0, 0, 0, array.get(), 0, nullptr), E_INVALIDARG);
    // Four luma rows and two chroma rows, each at the padded pitch of 256.
    EXPECT_EQ(array->bytesPerSlice(), 256u * 6);

    // The processor takes an input view on slice 2 but refuses slice 3, and counts views.
    std::shared_ptr<VideoDevice> video;
    ASSERT_EQ(device->QueryVideoDevice(&video), S_OK);
    VideoProcessorContentDesc content{};
    content.InputWidth = content.OutputWidth = 4;
    content.InputHeight = content.OutputHeight = 4;
    std::shared_ptr<VideoProcessorEnumerator> enumerator;
    ASSERT_EQ(video->CreateVideoProcessorEnumerator(content, &enumerator), S_OK);
    std::shared_ptr<VideoProcessorInputView> view;
    EXPECT_EQ(video->CreateVideoProcessorInputView(array, enumerator, {0, 2}, &view), S_OK);
    EXPECT_EQ(video->CreateVideoProcessorInputView(array, enumerator, {0, 3}, &view), E_INVALIDARG);
    // Two views were asked for, but the refused one must not be counted.
    EXPECT_EQ(device->counters().inputViewsCreated.load(), 1u);
}

TEST(GpuDeviceTest, RefusesWhatDirect3DRefuses) {
    auto device = Device::create({});
    struct Case {
        const char* name;
        Texture2DDesc desc;
    };
    // The staging and CPU access variants start from a plain description and change one field, so
    // a refusal can be put down to that field.
    auto staging = stagingDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16);
    auto boundStaging = staging;
    boundStaging.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    auto noAccessStaging = staging;
    noAccessStaging.CPUAccessFlags = 0;
    auto cpuDefault = textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16);
    cpuDefault.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    auto multisampled = textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16);
    multisampled.SampleCount = 0;
    // 16385 is one more than the largest 2D texture side in Direct3D 11. The odd widths fail
    // because NV12 and YUY2 share chroma between two neighbouring pixels.
    const Case cases[] = {
        {"zero width", textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 0, 16)},
        {"too wide", textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16385, 16)},
        {"empty array", textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16, 0, 0)},
        {"odd NV12", textureDesc(DXGI_FORMAT_NV12, 15, 16)},
        {"odd YUY2 width", textureDesc(DXGI_FORMAT_YUY2, 15, 16)},
        {"unknown format", textureDesc(DXGI_FORMAT_UNKNOWN, 16, 16)},
        {"bound staging", boundStaging},
        {"staging without CPU access", noAccessStaging},
        {"default with CPU access", cpuDefault},
        {"no samples", multisampled},
        {"decoder-bound BGRA", textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16, D3D11_BIND_DECODER)},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Texture2D> texture;
        EXPECT_EQ(device->CreateTexture2D(c.desc, nullptr, &texture), E_INVALIDARG) << c.name;
        // A refused call must also leave the output pointer null, so a caller cannot pick up a
        // half-made texture.
        EXPECT_EQ(texture, nullptr) << c.name;
    }
    // Mapping needs a staging texture with the matching CPU access.
    auto renderTarget = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16, D3D11_BIND_RENDER_TARGET));
    MappedSubresource mapped;
    EXPECT_EQ(device->GetImmediateContext()->Map(renderTarget.get(), 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
}

TEST(GpuDeviceTest, ReportsAnInjectedRemoval) {
    auto device = Device::create({});
    EXPECT_EQ(device->GetDeviceRemovedReason(), S_OK);
    device->InjectRemoval();
    // The code has its top bit set and would be negative as a signed 32-bit number, so the result
    // is cast before it is compared with the unsigned constant.
    EXPECT_EQ(static_cast<std::uint32_t>(device->GetDeviceRemovedReason()), 0x887A0005u);
}

TEST(GpuDeviceTest, AdapterFollowsThePolicyInstalledForTheScope) {
    // Goes from the device through its DXGI device to the adapter and returns the description. It
    // uses EXPECT because GoogleTest's ASSERT macros need a function that returns void.
    const auto describe = [](std::shared_ptr<Device>& device) {
        std::shared_ptr<DxgiDevice> dxgi;
        EXPECT_EQ(device->QueryDxgiDevice(&dxgi), S_OK);
        std::shared_ptr<Adapter> adapter;
        EXPECT_EQ(dxgi->GetAdapter(&adapter), S_OK);
        AdapterDesc1 desc;
        EXPECT_EQ(adapter->GetDesc1(&desc), S_OK);
        return desc;
    };
    std::shared_ptr<Device> device;
    std::shared_ptr<VideoDevice> video;
    {
        // D3D11CreateDevice takes no policy argument, so it picks up these options for as long as
        // this object lives. Under this policy the adapter carries the software flag, and both the
        // video device and the video context are refused.
        ScopedDeviceOptions gpuOnly(DeviceOptions::forPolicy(Platform::Gpu::AccelerationPolicy::GpuOnly));
        ASSERT_EQ(D3D11CreateDevice(D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, &device,
                                    nullptr),
                  S_OK);
        EXPECT_EQ(describe(device).Flags & DXGI_ADAPTER_FLAG_SOFTWARE, DXGI_ADAPTER_FLAG_SOFTWARE);
        EXPECT_EQ(device->QueryVideoDevice(&video), E_NOINTERFACE);
        std::shared_ptr<VideoContext> videoContext;
        EXPECT_EQ(device->GetImmediateContext()->QueryVideoContext(&videoContext), E_NOINTERFACE);
    }
    // The scope has ended, so the same call now follows the default again: an adapter described as
    // CPU, without flags, that does offer a video device.
    ASSERT_EQ(D3D11CreateDevice(0, &device, nullptr), S_OK);
    const AdapterDesc1 desc = describe(device);
    EXPECT_EQ(desc.Description, "CPU");
    EXPECT_EQ(desc.Flags, 0u);
    EXPECT_EQ(device->QueryVideoDevice(&video), S_OK);

    std::shared_ptr<Multithread> multithread;
    ASSERT_EQ(device->QueryMultithread(&multithread), S_OK);
    // The setter returns the previous state, so the first call gives false although it has just
    // switched protection on.
    EXPECT_FALSE(multithread->SetMultithreadProtected(true));
    EXPECT_TRUE(multithread->GetMultithreadProtected());
}

TEST(GpuDeviceTest, TexturesKeepTheirDeviceAlive) {
    // A weak pointer observes the device without keeping it alive, so only the texture can do that
    // once the inner block ends.
    std::weak_ptr<Device> watch;
    std::shared_ptr<Texture2D> texture;
    {
        auto device = Device::create({});
        watch = device;
        texture = makeTexture(*device, textureDesc(DXGI_FORMAT_NV12, 2, 2));
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(texture->GetDevice(), watch.lock());
    texture.reset();
    // This also shows that the device holds no strong reference to its texture; such a cycle would
    // keep both alive after the reset.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace Platform::Gpu

namespace {

// The colour is given as red, green, blue, alpha but stored as blue, green, red, alpha. So {0,
// 0.5, 1, 1} becomes 255, 128, 0, 255, with 0.5 * 255 = 127.5 rounded up to 128. The texture
// starts out full of 7s, so a pixel the clear missed would stand out.
TEST(GpuRenderTargetTest, ClearFillsEveryPixelOfABgraTarget) {
    auto device = Platform::Gpu::Device::create({});
    // 3 pixels a row stored at the padded pitch; the padding must stay untouched.
    auto texture = Platform::Gpu::Testing::makeTexture(
        *device, Platform::Gpu::Testing::textureDesc(Platform::Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 3, 2,
                                                     Platform::Gpu::D3D11_BIND_RENDER_TARGET),
        std::vector<std::uint8_t>(3 * 2 * 4, 7));
    std::shared_ptr<Platform::Gpu::RenderTargetView> view;
    ASSERT_EQ(Platform::Gpu::CreateRenderTargetView(*device, texture, &view), Platform::Gpu::S_OK);
    Platform::Gpu::ClearRenderTargetView(*device, view.get(), {0.0f, 0.5f, 1.0f, 1.0f});
    EXPECT_EQ(Platform::Gpu::Testing::readBack(*device, texture), (std::vector<std::uint8_t>{
                                                                     255, 128, 0, 255, 255, 128, 0, 255, 255, 128, 0, 255,
                                                                     255, 128, 0, 255, 255, 128, 0, 255, 255, 128, 0, 255}));
}

// Each of the three textures breaks one condition and meets the others: an NV12 format with the
// bind flag, a BGRA texture without the flag, and a proper target that belongs to another device.
TEST(GpuRenderTargetTest, ViewsNeedABoundColourTextureOfTheDevice) {
    using namespace Platform::Gpu;
    auto device = Device::create({});
    auto other = Device::create({});
    std::shared_ptr<RenderTargetView> view;
    EXPECT_EQ(CreateRenderTargetView(*device, Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_NV12, 4, 4,
                                                                                                  D3D11_BIND_RENDER_TARGET)),
                                     &view),
              E_INVALIDARG);
    EXPECT_EQ(CreateRenderTargetView(*device, Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4)),
                                     &view),
              E_INVALIDARG);
    EXPECT_EQ(CreateRenderTargetView(*device, Testing::makeTexture(*other, Testing::textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4,
                                                                                                 D3D11_BIND_RENDER_TARGET)),
                                     &view),
              E_INVALIDARG);
    // The same pointer went through all three calls, so a null here means that none of them stored
    // a view.
    EXPECT_EQ(view, nullptr);
}

}  // namespace
