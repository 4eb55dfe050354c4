// Setting a transform up: codec settings, low latency, async unlock and stream ids.
#include <vector>

#include "MftPlumbing.h"

namespace ShareScreen::Mft {
namespace {

namespace Media = Platform::Media;

// Finds a hardware video transform and prepares it for use. The search activates the enumerated
// candidates in order and returns the first one the validator accepts. The other functions work on
// a transform or codec interface the caller already holds: they apply codec settings, detect and
// unlock asynchronous transforms, and read the first input and output stream ids. Failures come
// back as a false or null result, with the text in an error string or in the log.
std::string QuotedName(const std::string& name) {
    return "\"" + (name.empty() ? std::string("(unnamed)") : name) + "\"";
}

}  // namespace

// Sends the value as an unsigned 32-bit variant and logs whether the codec took it. A null
// interface gives false with no log line.
bool SetCodecApiValue(Media::CodecApi* codecApi, Media::CodecApiKey property, std::uint32_t value,
                      const std::string& name, const std::string& context) {
    if (codecApi == nullptr) {
        return false;
    }
    const HRESULT hr = codecApi->SetValue(property, Media::PropVariant::Ui4(value));
    const std::string prefix = context + " CodecAPI " + name + " value=" + std::to_string(value);
    if (Media::Succeeded(hr)) {
        LogH264(prefix + " accepted");
        return true;
    }
    LogH264(prefix + " not accepted hr=" + FormatHresult(hr));
    return false;
}

bool EnableLowLatencyMode(Media::CodecApi* codecApi) {
    if (codecApi == nullptr) {
        return false;
    }
    // Codecs differ in the variant type they accept for this setting, so a boolean is tried first
    // and the integer 1 second. Only the second attempt is logged.
    if (Media::Succeeded(codecApi->SetValue(Media::CODECAPI_AVLowLatencyMode, Media::PropVariant::Bool(true)))) {
        return true;
    }
    return SetCodecApiValue(codecApi, Media::CODECAPI_AVLowLatencyMode, 1, "AVLowLatencyMode", "H264 encoder");
}

// Reports true only when the attribute store exists and holds a nonzero async flag. Any failed
// query counts as synchronous.
bool IsAsyncTransform(Media::Transform* transform) {
    if (transform == nullptr) {
        return false;
    }
    std::shared_ptr<Media::Attributes> attributes;
    std::uint32_t async = 0;
    return Media::Succeeded(transform->GetAttributes(&attributes)) && attributes &&
           Media::Succeeded(attributes->GetUINT32(Media::MF_TRANSFORM_ASYNC, &async)) && async != 0;
}

// An asynchronous transform refuses most calls until this attribute is set, so the unlock has to
// come before types are set or samples are sent. A synchronous or null transform is left
// untouched.
void UnlockAsyncTransform(Media::Transform* transform) {
    if (!IsAsyncTransform(transform)) {
        return;
    }
    std::shared_ptr<Media::Attributes> attributes;
    if (Media::Succeeded(transform->GetAttributes(&attributes)) && attributes) {
        attributes->SetUINT32(Media::MF_TRANSFORM_ASYNC_UNLOCK, 1);
        LogH264("H264 MFT async transform unlocked");
    }
}

bool GetTransformStreamIds(Media::Transform* transform, std::uint32_t& inputId, std::uint32_t& outputId,
                           std::string& error) {
    // Zeroed first because the E_NOTIMPL path below returns success with these values.
    inputId = 0;
    outputId = 0;
    if (transform == nullptr) {
        error = "MFT is null";
        return false;
    }
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    HRESULT hr = transform->GetStreamCount(&inputs, &outputs);
    // A transform without at least one stream on each side is refused, which also makes the
    // front() calls below valid.
    if (Media::Failed(hr) || inputs == 0 || outputs == 0) {
        error = "GetStreamCount failed hr=" + FormatHresult(hr);
        return false;
    }
    std::vector<std::uint32_t> inputIds(inputs);
    std::vector<std::uint32_t> outputIds(outputs);
    hr = transform->GetStreamIDs(inputIds, outputIds);
    // By Media Foundation's contract, E_NOTIMPL means the ids are simply the stream indexes, so
    // the first stream on each side is 0.
    if (hr == Media::E_NOTIMPL) {
        return true;
    }
    if (Media::Failed(hr)) {
        error = "GetStreamIDs failed hr=" + FormatHresult(hr);
        return false;
    }
    inputId = inputIds.front();
    outputId = outputIds.front();
    return true;
}

// Candidates are activated one at a time, so no more than one undecided transform is held. On
// success `name` receives the friendly name of the chosen one; on failure it is left alone and
// `error` explains the null result.
std::shared_ptr<Media::Transform> FindHardwareTransform(const Media::Guid& category, const Media::Guid& inputSubtype,
                                                        const Media::Guid& outputSubtype, const std::string& context,
                                                        std::string& name, std::string& error,
                                                        const TransformValidator& validator) {
    const Media::RegisterTypeInfo input{Media::MFMediaType_Video, inputSubtype};
    const Media::RegisterTypeInfo output{Media::MFMediaType_Video, outputSubtype};
    std::vector<std::shared_ptr<Media::Activate>> activates;
    // The sort flag makes the list order meaningful: the loop below takes the first acceptable
    // entry, so earlier entries are preferred.
    const HRESULT hr = Media::MFTEnumEx(category, Media::MFT_ENUM_FLAG_HARDWARE | Media::MFT_ENUM_FLAG_SORTANDFILTER,
                                       &input, &output, &activates);
    if (Media::Failed(hr)) {
        error = context + " MFTEnumEx hardware failed hr=" + FormatHresult(hr);
        return nullptr;
    }
    // Enumeration can succeed and still match nothing, so an empty list is reported separately
    // from a failed call.
    if (activates.empty()) {
        error = context + " no hardware H264 MFT found";
        return nullptr;
    }
    LogH264(context + " hardware MFT candidates=" + std::to_string(activates.size()) + " input=" +
            SubtypeName(inputSubtype) + " output=" + SubtypeName(outputSubtype));
    std::shared_ptr<Media::Transform> selected;
    for (std::size_t index = 0; index < activates.size(); ++index) {
        const std::string friendlyName = ActivateFriendlyName(activates[index]);
        const std::string indexText = std::to_string(index);
        LogH264(context + " hardware MFT candidate index=" + indexText + " name=" + QuotedName(friendlyName));
        std::shared_ptr<Media::Transform> transform;
        const HRESULT activated = activates[index]->ActivateObject(&transform);
        // A success code with a null object is treated as a failure too, and is logged as
        // E_POINTER because the HRESULT itself would show no error.
        if (Media::Failed(activated) || !transform) {
            LogH264(context + " hardware MFT activate failed index=" + indexText +
                    " hr=" + FormatHresult(Media::Failed(activated) ? activated : Media::E_POINTER));
            continue;
        }
        // Without a validator, the first candidate that activates is taken.
        if (!validator || validator(transform.get(), friendlyName)) {
            name = friendlyName;
            selected = std::move(transform);
            LogH264(context + " selected hardware MFT index=" + indexText + " name=" + QuotedName(name));
            break;
        }
        // The validator is not handed `error`, so a reason appears here only if its callable
        // writes to the same string.
        LogH264(context + " rejected hardware MFT index=" + indexText + " name=\"" + friendlyName + "\" reason=\"" +
                error + "\"; trying next candidate");
        // Our reference goes first, then the activation object shuts down what it created, so a
        // rejected candidate does not keep its resources while the next is tried.
        transform.reset();
        activates[index]->ShutdownObject();
    }
    activates.clear();
    // When a validator is in use, text already in `error` is kept, as it says more than this
    // general message.
    if (!selected && (!validator || error.empty())) {
        error = context + " failed to activate hardware H264 MFT";
    }
    return selected;
}

}  // namespace ShareScreen::Mft
