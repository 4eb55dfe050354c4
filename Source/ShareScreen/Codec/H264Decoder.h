#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "DecodeOutcome.h"
#include "ShareScreen/Picture/Nv12Frame.h"

namespace ShareScreen {

// A decoded picture as packed B, G, R, A bytes, width x 4 bytes a row.
struct BgraFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

// Decodes H.264 packets of a peer that did not negotiate (Annex-B or 4, 2 or 1-byte length
// prefixes) into NV12 pictures in memory, one packet per call, with a decoder transform:
// a hardware one, else the platform's software decoder. It waits for a clean point (SPS,
// PPS and IDR in one packet), refuses streams the platform decoder cannot take, feeds
// Annex-B first and length-prefixed units with an avcC record after a failure. Every
// operation is serialised by the decoder's own lock; COM is set up on the calling thread.
class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // True when a picture came out. `width` and `height` are the sender's announced size;
    // the SPS size wins when they differ.
    bool Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t width, std::uint32_t height,
                Nv12Frame& out);
    bool DecodeToBgra(const std::uint8_t* bytes, std::size_t size, std::uint32_t width, std::uint32_t height,
                      BgraFrame& out);
    // Releases the transform and forgets the sequence header and counters; the input form
    // chosen so far stays.
    void Stop();
    bool IsStarted() const;
    bool IsHardwareAccelerated() const;
    std::string Name() const;
    // The text of the last failure or wait.
    std::string LastError() const;
    // What the last Decode came to.
    DecodeOutcome LastOutcome() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ShareScreen
