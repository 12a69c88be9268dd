#include "framework/crypto/VTCrypto.h"
#include "fuzz/FuzzInput.h"

// Typed recovery-key texts: they parse to 20 bytes whose canonical text parses to the same
// bytes, or fail with badRecoveryKey.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const vt::Bytes key = vt::VTCrypto::parseRecoveryKey(text);
        vt::fuzz::require(key.size() == 20);
        const std::string canonical = vt::VTCrypto::formatRecoveryKey(key);
        vt::fuzz::require(canonical.size() == 39);
        vt::fuzz::require(vt::VTCrypto::parseRecoveryKey(canonical) == key);
    } catch (const vt::VTCrypto::CryptoError& e) {
        vt::fuzz::require(e.code() == vt::VTCrypto::CryptoError::Code::badRecoveryKey);
    }
    return 0;
}
