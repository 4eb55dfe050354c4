#pragma once

// What a decode call came to, beside the text that says it in words (logs and tests read
// the text; the receiver acts on the kind).
namespace ShareScreen {

enum class DecodeOutcome {
    Decoded,        // a picture came out
    NoOutputYet,    // input taken or waited for; a picture may follow from later input
    FormatChanged,  // the stream no longer matches the negotiated format or size
    Failed,         // the decoder refused the input or broke; a key frame is needed
};

}  // namespace ShareScreen
