// Media samples: attributes, buffers, a time and a duration.
#include "Sample.h"

#include <algorithm>
#include <cstring>

namespace Platform::Media {
namespace {

// Locks a buffer for the scope of one copy.
class BufferLock {
public:
    explicit BufferLock(MediaBuffer& buffer) : buffer_(buffer) {
        // Lock is called in the body, after the default member initializers have run. As result is
        // declared before data and the lengths, calling it in an initializer for result would let
        // their null and zero defaults overwrite what Lock stored.
        result = buffer_.Lock(&data, &maxLength, &currentLength);
    }
    ~BufferLock() {
        // A refused lock must not be paired with an Unlock, which could release a nested lock held
        // by someone else.
        if (Succeeded(result)) {
            buffer_.Unlock();
        }
    }
    // A copy would unlock the same lock a second time.
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;

    HRESULT result;
    std::uint8_t* data = nullptr;
    std::uint32_t maxLength = 0;
    std::uint32_t currentLength = 0;

private:
    MediaBuffer& buffer_;
};

}  // namespace

HRESULT Sample::AddBuffer(std::shared_ptr<MediaBuffer> buffer) {
    if (!buffer) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(buffer));
    return S_OK;
}

HRESULT Sample::RemoveAllBuffers() {
    std::lock_guard lock(mutex_);
    buffers_.clear();
    return S_OK;
}

HRESULT Sample::GetBufferCount(std::uint32_t* count) const {
    if (count == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    *count = static_cast<std::uint32_t>(buffers_.size());
    return S_OK;
}

HRESULT Sample::GetBufferByIndex(std::uint32_t index, std::shared_ptr<MediaBuffer>* buffer) const {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (index >= buffers_.size()) {
        return E_INVALIDARG;
    }
    *buffer = buffers_[index];
    return S_OK;
}

// Holds the sample's mutex throughout. The mutex is not recursive, so this body must work on
// buffers_ directly and not call the sample's other locking methods.
HRESULT Sample::ConvertToContiguousBuffer(std::shared_ptr<MediaBuffer>* buffer) {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (buffers_.empty()) {
        return E_UNEXPECTED;
    }
    // The single buffer is handed out without being locked, so a texture-backed one passes through
    // here and refuses later, when its bytes are asked for.
    if (buffers_.size() == 1) {
        *buffer = buffers_.front();
        return S_OK;
    }
    // Summed in 64 bits so that the limit check below sees the true total instead of a wrapped
    // one.
    std::uint64_t total = 0;
    for (const auto& part : buffers_) {
        std::uint32_t length = 0;
        part->GetCurrentLength(&length);
        total += length;
    }
    if (total > 0xFFFFFFFFu) {
        return E_OUTOFMEMORY;
    }
    std::shared_ptr<MediaBuffer> joined;
    HRESULT hr = MFCreateMemoryBuffer(static_cast<std::uint32_t>(total), &joined);
    if (Failed(hr)) {
        return hr;
    }
    {
        BufferLock target(*joined);
        if (Failed(target.result)) {
            return target.result;
        }
        std::size_t offset = 0;
        for (const auto& part : buffers_) {
            BufferLock source(*part);
            // Leaving here keeps the sample's own buffer list intact, since it is replaced after
            // the last copy has succeeded. One texture-backed part among several ends up on this
            // path.
            if (Failed(source.result)) {
                return source.result;
            }
            std::copy_n(source.data, source.currentLength, target.data + offset);
            // Parts with 100, 0 and 50 valid bytes are written at offsets 0, 100 and 100, and
            // offset ends at 150.
            offset += source.currentLength;
        }
    }
    // A new memory buffer starts with a current length of 0, so without this the joined bytes
    // would not count as valid.
    joined->SetCurrentLength(static_cast<std::uint32_t>(total));
    buffers_.assign(1, joined);
    *buffer = joined;
    return S_OK;
}

// Caps the sum instead of failing: two buffers of 0x80000000 bytes report 0xFFFFFFFF, where a
// 32-bit sum would wrap to 0.
HRESULT Sample::GetTotalLength(std::uint32_t* length) const {
    if (length == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& part : buffers_) {
        std::uint32_t partLength = 0;
        part->GetCurrentLength(&partLength);
        total += partLength;
    }
    *length = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
    return S_OK;
}

HRESULT Sample::SetSampleTime(std::int64_t time100ns) {
    std::lock_guard lock(mutex_);
    time_ = time100ns;
    return S_OK;
}

HRESULT Sample::GetSampleTime(std::int64_t* time100ns) const {
    if (time100ns == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    // The optional keeps an unset time apart from a time of 0, which is a valid timestamp.
    if (!time_) {
        return MF_E_NO_SAMPLE_TIMESTAMP;
    }
    *time100ns = *time_;
    return S_OK;
}

HRESULT Sample::SetSampleDuration(std::int64_t duration100ns) {
    std::lock_guard lock(mutex_);
    duration_ = duration100ns;
    return S_OK;
}

HRESULT Sample::GetSampleDuration(std::int64_t* duration100ns) const {
    if (duration100ns == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (!duration_) {
        return MF_E_NO_SAMPLE_DURATION;
    }
    *duration100ns = *duration_;
    return S_OK;
}

HRESULT MFCreateSample(std::shared_ptr<Sample>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = std::make_shared<Sample>();
    return S_OK;
}

// Reading changes the sample when it has several buffers, because they are merged into one first.
// A sample without buffers gives E_UNEXPECTED, and on failure `bytes` keeps its old content.
HRESULT CopySampleBytes(Sample& sample, std::vector<std::uint8_t>* bytes) {
    std::shared_ptr<MediaBuffer> buffer;
    HRESULT hr = sample.ConvertToContiguousBuffer(&buffer);
    if (Failed(hr)) {
        return hr;
    }
    BufferLock lock(*buffer);
    if (Failed(lock.result)) {
        return lock.result;
    }
    bytes->assign(lock.data, lock.data + lock.currentLength);
    return S_OK;
}

// Later buffers are left as they are and still count towards the total length. A sample without
// buffers yields E_INVALIDARG from the index check.
HRESULT WriteSampleBytes(Sample& sample, std::span<const std::uint8_t> bytes) {
    std::shared_ptr<MediaBuffer> buffer;
    HRESULT hr = sample.GetBufferByIndex(0, &buffer);
    if (Failed(hr)) {
        return hr;
    }
    std::uint8_t* data = nullptr;
    std::uint32_t maxLength = 0;
    hr = buffer->Lock(&data, &maxLength, nullptr);
    if (Failed(hr)) {
        return hr;
    }
    // The maximum length is what counts here, not the current one, so an empty buffer can be
    // filled. The lock is taken by hand, so this exit must release it too.
    if (maxLength < bytes.size()) {
        buffer->Unlock();
        return MF_E_BUFFERTOOSMALL;
    }
    std::copy(bytes.begin(), bytes.end(), data);
    buffer->Unlock();
    // Writing 40 bytes into a buffer that held 100 lowers the length to 40, so the old tail is no
    // longer valid data. The cast cannot truncate, since the size was checked against a 32-bit
    // maximum.
    return buffer->SetCurrentLength(static_cast<std::uint32_t>(bytes.size()));
}

HRESULT MakeSampleFromBytes(std::span<const std::uint8_t> bytes, std::shared_ptr<Sample>* out) {
    // Checked before the casts below, which would turn a size of 0x100000001 into 1.
    if (bytes.size() > 0xFFFFFFFFu) {
        return E_INVALIDARG;
    }
    std::shared_ptr<MediaBuffer> buffer;
    HRESULT hr = MFCreateMemoryBuffer(static_cast<std::uint32_t>(bytes.size()), &buffer);
    if (Failed(hr)) {
        return hr;
    }
    {
        BufferLock lock(*buffer);
        if (Failed(lock.result)) {
            return lock.result;
        }
        std::copy(bytes.begin(), bytes.end(), lock.data);
    }
    buffer->SetCurrentLength(static_cast<std::uint32_t>(bytes.size()));
    std::shared_ptr<Sample> sample;
    MFCreateSample(&sample);
    // Empty input still adds a buffer, of length 0, so CopySampleBytes succeeds on the result with
    // no bytes.
    sample->AddBuffer(std::move(buffer));
    *out = std::move(sample);
    return S_OK;
}

}  // namespace Platform::Media
