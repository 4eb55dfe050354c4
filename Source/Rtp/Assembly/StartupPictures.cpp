// The pictures a receiver keeps before its peer is ready.
#include "StartupPictures.h"

#include <utility>

namespace Share {

// The bytes are moved out of picture only when it is kept; a refused picture stays with the caller
// unchanged.
bool StartupPictures::Offer(std::vector<uint8_t>& picture, bool randomAccess) {
    if (randomAccess) Clear();
    // An empty run can start only with a random-access picture, so after a dropped run the others
    // are refused until one comes.
    if (mPictures.empty() && !randomAccess) return false;
    if (mBytes + picture.size() > kMaxBytes || mPictures.size() >= kMaxPictures) {
        Clear();
        return false;
    }
    mBytes += picture.size();
    mPictures.push_back(Picture{std::move(picture), randomAccess});
    return true;
}

std::deque<StartupPictures::Picture> StartupPictures::TakeAll() {
    std::deque<Picture> taken;
    taken.swap(mPictures);
    mBytes = 0;
    return taken;
}

void StartupPictures::Clear() {
    mPictures.clear();
    mBytes = 0;
}

}  // namespace Share
