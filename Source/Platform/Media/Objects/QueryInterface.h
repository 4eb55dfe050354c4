#pragma once

#include <memory>

#include "MediaResult.h"

namespace Platform::Media {

// Stands in for IUnknown::QueryInterface, over shared pointers.
// Finds another facet of the same object (E_NOINTERFACE when it has none); the result
// shares ownership with `from`.
template <class To, class From>
HRESULT QueryInterface(const std::shared_ptr<From>& from, std::shared_ptr<To>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    auto found = std::dynamic_pointer_cast<To>(from);
    if (!found) {
        out->reset();
        return E_NOINTERFACE;
    }
    *out = std::move(found);
    return S_OK;
}

}  // namespace Platform::Media
