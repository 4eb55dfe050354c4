#pragma once

#include <string>

#include "Protocol/ShareScreenCodec.h"

// Texts that name the device or engine a picture went through, so that a log line or an
// overlay never claims a GPU that is not there. The graphics device here keeps its
// textures in system memory and works on the CPU; it says so through its adapter name.
// Of the codec engines only the VA-API encoders and oneVPL run on a GPU.
namespace ShareScreen {

// The adapter name of the devices the engine makes ("CPU").
std::string EngineDeviceName();

// Whether the named encoder or decoder transform runs on a GPU.
bool EngineRunsOnGpu(const std::string& engineName);

// The video backend's decoder for `codec`, as "<library> <device> hardware|software".
std::string BackendDecoderText(ShareScreenCodec codec);
// Whether the video backend's decoder for `codec` runs on a GPU.
bool BackendDecoderRunsOnGpu(ShareScreenCodec codec);

// The sender's pipeline line after its start.
std::string SenderPipelineText(bool videoBackend, const std::string& chroma);

// The receiver's first conversion of a decoded picture for presentation: converted on the
// device, read back into memory and uploaded to the window's texture.
std::string ReceiverColorConversionText();

}  // namespace ShareScreen
