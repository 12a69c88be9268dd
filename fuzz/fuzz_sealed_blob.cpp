#include "framework/crypto/VTCrypto.h"
#include "fuzz/FuzzInput.h"
#include "platform/crypto/CryptoLibraryError.h"

namespace {

const vt::VTCrypto::Subkeys& subkeys() {
    static const vt::VTCrypto::Subkeys keys = vt::VTCrypto::subkeys(vt::VTCrypto::SymmetricKey(vt::Bytes(32, 0x5a)));
    return keys;
}

// Runs one opening operation; it may only fail with the scheme's error (or, for the private
// key, the key import's).
template <class F>
void opens(F&& operation) {
    try {
        operation();
    } catch (const vt::VTCrypto::CryptoError&) {
    } catch (const vt::crypto::CryptoLibraryError& e) {
        vt::fuzz::require(e.kind() == vt::crypto::CryptoLibraryError::Kind::keyImport);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vt::ByteView blob(data, size);
    opens([&] { vt::VTCrypto::open(blob, subkeys().wrap, "label"); });
    opens([&] { vt::VTCrypto::unwrapFileKey(blob, subkeys()); });
    opens([&] { vt::VTCrypto::unwrapPrivateKey(blob, subkeys()); });
    try {
        vt::VTCrypto::unwrapMasterKey(blob, vt::Bytes(20, 1), "account");
    } catch (const vt::VTCrypto::CryptoError& e) {
        vt::fuzz::require(e.code() == vt::VTCrypto::CryptoError::Code::badRecoveryKey);
    }
    // Forged blobs never open; only sealed ones do.
    const vt::Bytes sealed = vt::VTCrypto::seal(blob, subkeys().name, "label");
    vt::fuzz::require(vt::VTCrypto::open(sealed, subkeys().name, "label") == vt::Bytes(blob.begin(), blob.end()));
    return 0;
}
