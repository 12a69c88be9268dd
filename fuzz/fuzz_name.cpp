#include "framework/crypto/VTCrypto.h"
#include "fuzz/FuzzInput.h"

namespace {

const vt::VTCrypto::Subkeys& subkeys() {
    static const vt::VTCrypto::Subkeys keys = vt::VTCrypto::subkeys(vt::VTCrypto::SymmetricKey(vt::Bytes(32, 0x17)));
    return keys;
}

}  // namespace

// Sealed-name texts from outside open or fail with the scheme's error; any bytes as a name seal,
// open again and tag to 22 characters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vt::fuzz::FuzzInput input(data, size);
    const std::string parent = input.takeField();
    const std::string text = input.takeField();
    try {
        (void)vt::VTCrypto::decryptName(text, subkeys());
    } catch (const vt::VTCrypto::CryptoError&) {
    }
    const std::string tag = vt::VTCrypto::nameTag(parent, text, subkeys());
    vt::fuzz::require(tag.size() == 22);
    const std::string sealed = vt::VTCrypto::encryptName(text, subkeys());
    vt::fuzz::require(vt::VTCrypto::decryptName(sealed, subkeys()) == vt::VTCrypto::normalize(text));
    return 0;
}
