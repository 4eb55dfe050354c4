#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Share {

// Pictures a receiver takes in before its peer is ready, kept so the decoder can start
// at once: only the run from the latest random-access picture on, at most 32 pictures
// and 32 MiB. A picture that would break a limit drops the whole run (the pictures after
// it could not be decoded without it) and is refused itself.
class StartupPictures {
public:
    static constexpr std::size_t kMaxPictures = 32;
    static constexpr std::size_t kMaxBytes = 33554432;

    struct Picture {
        std::vector<uint8_t> bytes;
        bool randomAccess = false;
    };

    // True when the picture is kept. A random-access picture first drops the run held.
    bool Offer(std::vector<uint8_t>& picture, bool randomAccess);
    // Everything held, oldest first; the holder is empty afterwards.
    std::deque<Picture> TakeAll();

    std::size_t Count() const { return mPictures.size(); }
    std::size_t Bytes() const { return mBytes; }

private:
    void Clear();

    std::deque<Picture> mPictures;
    std::size_t mBytes = 0;
};

}  // namespace Share
