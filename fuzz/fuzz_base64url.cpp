#include "framework/crypto/DataEncoding.h"
#include "fuzz/FuzzInput.h"

// Decoding never reads past the text, and whatever decodes re-encodes to text that decodes
// to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = vt::bytesFromBase64URL(text);
    if (bytes) {
        vt::fuzz::require(bytes->size() <= size);
        const std::string again = vt::base64URL(*bytes);
        vt::fuzz::require(again.find_first_of("=+/") == std::string::npos);
        vt::fuzz::require(vt::bytesFromBase64URL(again) == bytes);
    }
    return 0;
}
