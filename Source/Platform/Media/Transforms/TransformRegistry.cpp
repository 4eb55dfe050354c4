// The process's catalogue of transforms and its search by category, kind and type.
#include "TransformRegistry.h"

#include <algorithm>

#include "SystemTransforms.h"
#include "Platform/Media/Objects/Utf16.h"

namespace Platform::Media {
namespace {

// Keeps the process's list of transforms and answers searches by category, kind, type or class id.
// MFTEnumEx and CoCreateInstance both go through TransformRegistry::Current, which prefers an
// installed registry over the lazily built system one held in this struct. Searches hand out
// copies of entries, so transforms are created without a registry lock held. An Activate caches
// the transform it creates, while CoCreateInstance calls the entry's factory each time.
struct CurrentRegistry {
    std::mutex mutex;
    std::shared_ptr<TransformRegistry> installed;
    std::shared_ptr<TransformRegistry> system;
};

// The function-local static is built on first call, thread-safely, so it also works during static
// initialisation.
CurrentRegistry& Slot() {
    static CurrentRegistry slot;
    return slot;
}

// A GUID_NULL subtype in the query matches any subtype of the same major type; an empty list
// matches only a null query.
bool Offers(const std::vector<RegisterTypeInfo>& types, const RegisterTypeInfo* wanted) {
    if (wanted == nullptr) {
        return true;
    }
    return std::any_of(types.begin(), types.end(), [wanted](const RegisterTypeInfo& type) {
        return type.majorType == wanted->majorType &&
               (wanted->subtype == GUID_NULL || type.subtype == wanted->subtype);
    });
}

bool KindSelected(std::uint32_t kind, std::uint32_t flags) {
    // Without a kind flag the platform lists synchronous software transforms.
    const std::uint32_t kinds = flags & (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE);
    // Flags of 0x40 alone leave kinds at 0, so a synchronous entry (0x1) matches and a hardware
    // one (0x4) does not; flags of 0x44 select only hardware.
    return (kind & (kinds == 0 ? MFT_ENUM_FLAG_SYNCMFT : kinds)) != 0;
}

}  // namespace

Activate::Activate(TransformEntry entry) : entry_(std::move(entry)) {
    // Read the name from entry_, since the parameter has already been moved from.
    SetString(MFT_FRIENDLY_NAME_Attribute, Utf8ToUtf16(entry_.friendlyName));
}

HRESULT Activate::ActivateObject(std::shared_ptr<Transform>* transform) {
    if (transform == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (!object_) {
        if (!entry_.create) {
            return E_FAIL;
        }
        // Runs under mutex_, so concurrent callers share one object; the factory must not call
        // back into this Activate. A null result is not remembered, and the next call tries again.
        object_ = entry_.create();
        if (!object_) {
            return E_FAIL;
        }
    }
    *transform = object_;
    return S_OK;
}

HRESULT Activate::ShutdownObject() {
    std::shared_ptr<Transform> object;
    // Both are taken out under the lock and run after it is released, so they may call this
    // Activate again without deadlock. The observer runs even when no transform was created.
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        object = std::move(object_);
        object_.reset();
        observer = entry_.onShutdownObject;
    }
    if (auto shutdown = std::dynamic_pointer_cast<Shutdownable>(object)) {
        shutdown->Shutdown();
    }
    if (observer) {
        observer();
    }
    return S_OK;
}

// Only drops the reference: no Shutdown and no observer call, so a caller still holding the
// transform can go on using it.
HRESULT Activate::DetachObject() {
    std::lock_guard lock(mutex_);
    object_.reset();
    return S_OK;
}

void TransformRegistry::Register(TransformEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<TransformEntry> TransformRegistry::Find(const Guid& category, std::uint32_t flags,
                                                    const RegisterTypeInfo* input,
                                                    const RegisterTypeInfo* output) const {
    std::lock_guard lock(mutex_);
    std::vector<TransformEntry> found;
    for (const TransformEntry& entry : entries_) {
        if (entry.category == category && KindSelected(entry.kind, flags) && Offers(entry.inputTypes, input) &&
            Offers(entry.outputTypes, output)) {
            found.push_back(entry);
        }
    }
    return found;
}

std::optional<TransformEntry> TransformRegistry::FindClass(const Guid& classId) const {
    std::lock_guard lock(mutex_);
    for (const TransformEntry& entry : entries_) {
        // Entries without a class id stay unreachable here, even for a GUID_NULL query; among
        // duplicates the first registered wins.
        if (classId != GUID_NULL && entry.classId == classId) {
            return entry;
        }
    }
    return std::nullopt;
}

std::shared_ptr<TransformRegistry> TransformRegistry::Current() {
    CurrentRegistry& slot = Slot();
    std::lock_guard lock(slot.mutex);
    if (slot.installed) {
        return slot.installed;
    }
    if (!slot.system) {
        // Built with the slot's mutex held, so the builder must not call Current().
        slot.system = MakeSystemTransformRegistry(AccelerationPolicy::PlatformEngines);
    }
    return slot.system;
}

ScopedTransformRegistry::ScopedTransformRegistry(std::shared_ptr<TransformRegistry> registry) {
    CurrentRegistry& slot = Slot();
    std::lock_guard lock(slot.mutex);
    // Scopes nest by saving the registry they replace, so they must end in reverse order.
    // Installing null brings the system registry back into use.
    previous_ = std::move(slot.installed);
    slot.installed = std::move(registry);
}

ScopedTransformRegistry::~ScopedTransformRegistry() {
    CurrentRegistry& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.installed = std::move(previous_);
}

HRESULT MFTEnumEx(const Guid& category, std::uint32_t flags, const RegisterTypeInfo* input,
                  const RegisterTypeInfo* output, std::vector<std::shared_ptr<Activate>>* activates) {
    if (activates == nullptr) {
        return E_POINTER;
    }
    activates->clear();
    for (TransformEntry& entry : TransformRegistry::Current()->Find(category, flags, input, output)) {
        // Moving is fine because Find returned copies; the registry's own entries stay intact.
        activates->push_back(std::make_shared<Activate>(std::move(entry)));
    }
    return S_OK;
}

HRESULT CoCreateInstance(const Guid& classId, std::shared_ptr<Transform>* transform) {
    if (transform == nullptr) {
        return E_POINTER;
    }
    const std::shared_ptr<TransformRegistry> registry = TransformRegistry::Current();
    const std::optional<TransformEntry> entry = registry->FindClass(classId);
    if (!entry || !entry->create) {
        return REGDB_E_CLASSNOTREG;
    }
    *transform = entry->create();
    return *transform ? S_OK : E_FAIL;
}

}  // namespace Platform::Media
