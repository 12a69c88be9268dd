/*
 * Takes a file size and a first and last piece index from the input, then holds the piece counts,
 * lengths and byte ranges computed from them to their bounds.
 */
#include "framework/crypto/VTCrypto.h"
#include "fuzz/FuzzInput.h"

// Sizes and ranges from outside: every answer stays within the encrypted content, and anything
// outside the file is refused rather than computed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vt::VTCrypto;
    vt::fuzz::FuzzInput input(data, size);
    // Eight big-endian bytes each: a first byte of 0x80 or more gives a negative value, exhausted
    // input gives 0.
    const auto fileSize = static_cast<std::int64_t>(input.takeInteger());
    const auto first = static_cast<std::int64_t>(input.takeInteger());
    const auto last = static_cast<std::int64_t>(input.takeInteger());

    const std::int64_t pieces = VTCrypto::pieceCount(fileSize);
    vt::fuzz::require(pieces >= 0);
    vt::fuzz::require(VTCrypto::partCount(fileSize) <= VTCrypto::maxParts);
    const std::int64_t length = VTCrypto::pieceLength(first, fileSize);
    vt::fuzz::require(length >= 0 && length <= VTCrypto::pieceSize);
    try {
        const auto range = VTCrypto::encryptedRange(first, last, fileSize);
        vt::fuzz::require(first >= 0 && first <= last && last < pieces);
        vt::fuzz::require(range.lower >= 0 && range.lower <= range.upper);
        // Strict, since upper must itself be an offset inside the content: equality aborts.
        vt::fuzz::require(range.upper < VTCrypto::encryptedSize(fileSize));
    } catch (const VTCrypto::GeometryError&) {
    }
    return 0;
}
