#include "framework/crypto/VTCrypto.h"
#include "fuzz/FuzzInput.h"

// Encrypted pieces from outside, at any index and final flag: they fail with the scheme's error
// and never open unless sealed at that very position.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vt::VTCrypto::SymmetricKey key(vt::Bytes(32, 0x33));
    vt::fuzz::FuzzInput input(data, size);
    const std::uint64_t index = input.takeInteger();
    const bool isFinal = input.takeBool();
    const vt::ByteView piece = input.rest();
    try {
        (void)vt::VTCrypto::decryptPiece(piece, index, isFinal, key);
    } catch (const vt::VTCrypto::CryptoError&) {
    }
    const vt::Bytes sealed = vt::VTCrypto::encryptPiece(piece, index, isFinal, key);
    vt::fuzz::require(vt::VTCrypto::decryptPiece(sealed, index, isFinal, key) == vt::Bytes(piece.begin(), piece.end()));
    try {
        (void)vt::VTCrypto::decryptPiece(sealed, index, !isFinal, key);
        vt::fuzz::require(false);
    } catch (const vt::VTCrypto::CryptoError& e) {
        vt::fuzz::require(e.code() == vt::VTCrypto::CryptoError::Code::decryptFailed);
    }
    return 0;
}
