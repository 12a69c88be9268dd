#include "framework/crypto/RequestCrypto.h"
#include "fuzz/FuzzInput.h"
#include "platform/crypto/CryptoLibraryError.h"

// Request items from the service: they open, or fail with the scheme's error or the import of
// a bad ephemeral key, and never crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vt::crypto::CryptoLibraryError;
    static const vt::crypto::P256PrivateKey owner = vt::crypto::P256PrivateKey::generate();
    vt::fuzz::FuzzInput input(data, size);
    vt::RequestCrypto::SealedItem item;
    item.requestId = input.takeField();
    item.ephemeralPublicKey = input.takeField();
    item.sealedKey = input.takeField();
    item.sealedName = input.takeField();
    try {
        (void)vt::RequestCrypto::open(item, owner);
    } catch (const vt::VTCrypto::CryptoError&) {
    } catch (const CryptoLibraryError& e) {
        vt::fuzz::require(e.kind() == CryptoLibraryError::Kind::keyImport ||
                          e.kind() == CryptoLibraryError::Kind::keyAgreement);
    }
    return 0;
}
