#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Gpu/AccelerationPolicy.h"
#include "Platform/Media/Objects/Attributes.h"
#include "Platform/Media/Objects/Guid.h"
#include "Transform.h"

// Stands in for MFTEnumEx, IMFActivate and the system's transform registrations.
// The process's catalogue of transforms, searched like the platform's own: by category,
// kind (hardware, synchronous or asynchronous software) and input/output type. Built
// once from the AccelerationPolicy; a test installs its own for a scope.
namespace Platform::Media {

// The registry is built for a policy of the graphics stand-in; its callers name it here.
using Gpu::AccelerationPolicy;

inline constexpr std::uint32_t MFT_ENUM_FLAG_SYNCMFT = 0x1;
inline constexpr std::uint32_t MFT_ENUM_FLAG_ASYNCMFT = 0x2;
inline constexpr std::uint32_t MFT_ENUM_FLAG_HARDWARE = 0x4;
inline constexpr std::uint32_t MFT_ENUM_FLAG_SORTANDFILTER = 0x40;

inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);

struct RegisterTypeInfo {
    Guid majorType;
    Guid subtype;
};

struct TransformEntry {
    Guid category;
    Guid classId;                // GUID_NULL: found only by enumeration
    std::string friendlyName;    // UTF-8; handed out as UTF-16 like the platform's
    std::uint32_t kind = MFT_ENUM_FLAG_SYNCMFT;  // exactly one of SYNCMFT, ASYNCMFT, HARDWARE
    std::vector<RegisterTypeInfo> inputTypes;
    std::vector<RegisterTypeInfo> outputTypes;
    std::function<std::shared_ptr<Transform>()> create;
    // Called by ShutdownObject on the entry's activation objects (tests count it).
    std::function<void()> onShutdownObject;
};

// The activation object of one enumerated entry: creates its transform on demand.
class Activate : public Attributes {
public:
    explicit Activate(TransformEntry entry);

    // The same object on every call until ShutdownObject or DetachObject.
    HRESULT ActivateObject(std::shared_ptr<Transform>* transform);
    // Shuts the created transform down (when it has the shutdown facet) and forgets it.
    HRESULT ShutdownObject();
    HRESULT DetachObject();

private:
    std::mutex mutex_;
    TransformEntry entry_;
    std::shared_ptr<Transform> object_;
};

class TransformRegistry {
public:
    void Register(TransformEntry entry);
    // Entries of the category whose kind `flags` selects and that take `input` and
    // produce `output` (either may be null: no filter), in registration order.
    std::vector<TransformEntry> Find(const Guid& category, std::uint32_t flags, const RegisterTypeInfo* input,
                                     const RegisterTypeInfo* output) const;
    std::optional<TransformEntry> FindClass(const Guid& classId) const;

    // The registry MFTEnumEx and CoCreateInstance search: a test's while one is
    // installed, else the system registry, built on first use.
    static std::shared_ptr<TransformRegistry> Current();

private:
    mutable std::mutex mutex_;
    std::vector<TransformEntry> entries_;
};

// Installs `registry` as the current one for the object's life (tests).
class ScopedTransformRegistry {
public:
    explicit ScopedTransformRegistry(std::shared_ptr<TransformRegistry> registry);
    ~ScopedTransformRegistry();
    ScopedTransformRegistry(const ScopedTransformRegistry&) = delete;
    ScopedTransformRegistry& operator=(const ScopedTransformRegistry&) = delete;

private:
    std::shared_ptr<TransformRegistry> previous_;
};

// Activation objects for every match, each carrying MFT_FRIENDLY_NAME_Attribute.
HRESULT MFTEnumEx(const Guid& category, std::uint32_t flags, const RegisterTypeInfo* input,
                  const RegisterTypeInfo* output, std::vector<std::shared_ptr<Activate>>* activates);

// Creates the transform registered under a class id; REGDB_E_CLASSNOTREG when none.
HRESULT CoCreateInstance(const Guid& classId, std::shared_ptr<Transform>* transform);

}  // namespace Platform::Media
