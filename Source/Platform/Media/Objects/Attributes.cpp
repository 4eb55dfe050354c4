// The attribute store: typed values under GUID keys.
#include "Attributes.h"

#include <algorithm>
#include <cstring>

namespace Platform::Media {

// Shared by the typed getters. The stored type must match T exactly and nothing is converted: a
// value set with SetUINT32 and read with GetUINT64 gives MF_E_INVALIDTYPE. The value is copied out
// under the lock, and the caller's variable is untouched on failure.
template <class T>
HRESULT Attributes::get(AttributeKey key, T* value) const {
    if (value == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    // The map's transparent comparator lets the string_view be looked up without building a
    // string.
    const auto found = items_.find(key.name);
    if (found == items_.end()) {
        return MF_E_ATTRIBUTENOTFOUND;
    }
    const T* stored = std::get_if<T>(&found->second);
    if (stored == nullptr) {
        return MF_E_INVALIDTYPE;
    }
    *value = *stored;
    return S_OK;
}

// Replaces an earlier value of the key even if it had another type, so the last setter decides
// which getter works. The name is copied into the map and need not outlive the call.
void Attributes::set(AttributeKey key, Value value) {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(key.name), std::move(value));
}

HRESULT Attributes::SetUINT32(AttributeKey key, std::uint32_t value) {
    set(key, value);
    return S_OK;
}

HRESULT Attributes::GetUINT32(AttributeKey key, std::uint32_t* value) const {
    return get(key, value);
}

HRESULT Attributes::SetUINT64(AttributeKey key, std::uint64_t value) {
    set(key, value);
    return S_OK;
}

HRESULT Attributes::GetUINT64(AttributeKey key, std::uint64_t* value) const {
    return get(key, value);
}

HRESULT Attributes::SetGUID(AttributeKey key, const Guid& value) {
    set(key, value);
    return S_OK;
}

HRESULT Attributes::GetGUID(AttributeKey key, Guid* value) const {
    return get(key, value);
}

// The text is copied, so the caller's characters need not stay alive after the call.
HRESULT Attributes::SetString(AttributeKey key, std::u16string_view value) {
    set(key, std::u16string(value));
    return S_OK;
}

HRESULT Attributes::GetString(AttributeKey key, std::u16string* value) const {
    return get(key, value);
}

HRESULT Attributes::SetBlob(AttributeKey key, std::span<const std::uint8_t> value) {
    set(key, std::vector<std::uint8_t>(value.begin(), value.end()));
    return S_OK;
}

// Fetches a full copy of the blob just to measure it, which costs time on large blobs. On failure
// the size is left unwritten.
HRESULT Attributes::GetBlobSize(AttributeKey key, std::uint32_t* size) const {
    if (size == nullptr) {
        return E_POINTER;
    }
    std::vector<std::uint8_t> blob;
    const HRESULT hr = get(key, &blob);
    if (Succeeded(hr)) {
        *size = static_cast<std::uint32_t>(blob.size());
    }
    return hr;
}

// Works on a private copy, so the size reported and the bytes delivered belong to the same blob
// even if another thread replaces it meanwhile.
HRESULT Attributes::GetBlob(AttributeKey key, std::span<std::uint8_t> out, std::uint32_t* written) const {
    std::vector<std::uint8_t> blob;
    const HRESULT hr = get(key, &blob);
    if (Failed(hr)) {
        return hr;
    }
    // Set before the size test, so that a caller whose span is too small learns how much room to
    // provide.
    if (written != nullptr) {
        *written = static_cast<std::uint32_t>(blob.size());
    }
    if (blob.size() > out.size()) {
        return MF_E_BUFFERTOOSMALL;
    }
    std::copy(blob.begin(), blob.end(), out.begin());
    return S_OK;
}

// The store keeps a share of the object until the item is replaced or deleted, or the store is
// destroyed.
HRESULT Attributes::SetUnknown(AttributeKey key, std::shared_ptr<void> value) {
    set(key, std::move(value));
    return S_OK;
}

HRESULT Attributes::GetUnknown(AttributeKey key, std::shared_ptr<void>* value) const {
    return get(key, value);
}

// The answer holds only for the moment of the call when threads share the store; a getter's result
// code tests and reads in one step.
bool Attributes::Has(AttributeKey key) const {
    std::lock_guard lock(mutex_);
    return items_.find(key.name) != items_.end();
}

// Deleting an absent key also succeeds.
HRESULT Attributes::DeleteItem(AttributeKey key) {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(key.name);
    if (found != items_.end()) {
        items_.erase(found);
    }
    return S_OK;
}

std::uint32_t Attributes::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(items_.size());
}

// Takes a snapshot under this store's lock, then writes it under the target's. The two locks are
// never held together, so two threads copying in opposite directions cannot deadlock. Items that
// exist only in the target stay there.
HRESULT Attributes::CopyAllItems(Attributes& target) const {
    if (&target == this) {
        return S_OK;
    }
    std::map<std::string, Value, std::less<>> copy;
    {
        std::lock_guard lock(mutex_);
        copy = items_;
    }
    std::lock_guard lock(target.mutex_);
    // The snapshot is private to this call, so its values can be moved rather than copied again.
    for (auto& [name, value] : copy) {
        target.items_.insert_or_assign(name, std::move(value));
    }
    return S_OK;
}

// The width is widened before the shift, as shifting a 32-bit value by 32 is undefined. 1920x1080
// is stored as 0x0000078000000438.
HRESULT MFSetAttributeSize(Attributes& attributes, AttributeKey key, std::uint32_t width, std::uint32_t height) {
    return attributes.SetUINT64(key, (std::uint64_t{width} << 32) | height);
}

// Both output pointers must be valid, since they are written without a check once the key is
// found. On failure neither is written, and the code from GetUINT64 is passed on.
HRESULT MFGetAttributeSize(const Attributes& attributes, AttributeKey key, std::uint32_t* width,
                           std::uint32_t* height) {
    std::uint64_t packed = 0;
    const HRESULT hr = attributes.GetUINT64(key, &packed);
    if (Succeeded(hr)) {
        *width = static_cast<std::uint32_t>(packed >> 32);
        *height = static_cast<std::uint32_t>(packed & 0xFFFFFFFFu);
    }
    return hr;
}

// The ratio is stored as given, without reducing it: 30000/1001 keeps 30000 in the high half and
// 1001 in the low half.
HRESULT MFSetAttributeRatio(Attributes& attributes, AttributeKey key, std::uint32_t numerator,
                            std::uint32_t denominator) {
    return MFSetAttributeSize(attributes, key, numerator, denominator);
}

HRESULT MFGetAttributeRatio(const Attributes& attributes, AttributeKey key, std::uint32_t* numerator,
                            std::uint32_t* denominator) {
    return MFGetAttributeSize(attributes, key, numerator, denominator);
}

HRESULT MFCreateAttributes(std::shared_ptr<Attributes>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = std::make_shared<Attributes>();
    return S_OK;
}

}  // namespace Platform::Media
