/*
 * Splits content into numbered pieces, the last one possibly shorter, and encrypts or decrypts
 * each with AES-GCM under the content's file key. The encrypted sizes, part counts and byte ranges
 * all follow from the piece count. A piece's index sets its nonce and, with the final flag, its
 * associated data, so where the tag is checked, a piece moved to another position or content cut
 * short at a piece boundary does not open. Nothing here keeps state between calls.
 */
#include <cstring>
#include <limits>

#include "framework/crypto/SchemeLabels.h"
#include "framework/crypto/VTCrypto.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoLibraryError.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;

void putBigEndian(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

}  // namespace

std::int64_t VTCrypto::pieceCount(std::int64_t size) noexcept {
    if (size <= 0) return 0;
    // Rounds up by testing the remainder, since adding pieceSize - 1 first could overflow. A size
    // of 2 * pieceSize + 1 gives 3 pieces.
    return size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}

// Every piece is full except possibly the last: for a size of 2 * pieceSize + 1, index 2 gives 1.
// An index outside the content gives 0, not an error.
std::int64_t VTCrypto::pieceLength(std::int64_t index, std::int64_t size) noexcept {
    if (index < 0 || index >= pieceCount(size)) return 0;
    // index < pieceCount, so index * pieceSize <= size and the product cannot overflow.
    const std::int64_t rest = size - index * pieceSize;
    return rest < pieceSize ? rest : pieceSize;
}

std::int64_t VTCrypto::encryptedSize(std::int64_t size) {
    if (size <= 0) return size;
    const std::int64_t overhead = pieceCount(size) * tagSize;  // at most 2^47
    // Compares with the room left instead of adding first, because signed overflow is undefined.
    if (size > std::numeric_limits<std::int64_t>::max() - overhead) throw GeometryError();
    return size + overhead;
}

// Parts grow only when the usual number of pieces would need more than maxParts parts: maxParts *
// piecesPerPart + 1 pieces raise the result to piecesPerPart + 1. This keeps partCount within
// maxParts.
std::int64_t VTCrypto::piecesPerPartForSize(std::int64_t size) noexcept {
    if (size <= 0) return piecesPerPart;
    const std::int64_t pieces = pieceCount(size);
    const std::int64_t needed = pieces / maxParts + (pieces % maxParts != 0 ? 1 : 0);
    return needed > piecesPerPart ? needed : piecesPerPart;
}

std::int64_t VTCrypto::partCount(std::int64_t size) noexcept {
    if (size <= 0) return 0;
    const std::int64_t pieces = pieceCount(size);
    const std::int64_t perPart = piecesPerPartForSize(size);
    return pieces / perPart + (pieces % perPart != 0 ? 1 : 0);
}

VTCrypto::ByteRange VTCrypto::encryptedRange(std::int64_t firstPiece, std::int64_t lastPiece, std::int64_t size) {
    const std::int64_t pieces = pieceCount(size);
    if (firstPiece < 0 || lastPiece < firstPiece || lastPiece >= pieces) throw GeometryError();
    const std::int64_t total = encryptedSize(size);
    // lastPiece < pieces, so (lastPiece + 1) * encPieceSize stays within total + encPieceSize,
    // and total fits (checked above); the products cannot overflow.
    const std::int64_t lower = firstPiece * encPieceSize;
    // The last piece may be short, so its end is the total rather than a multiple of encPieceSize.
    // The returned range includes its upper byte, hence the end - 1 below.
    const std::int64_t end = lastPiece + 1 < pieces ? (lastPiece + 1) * encPieceSize : total;
    return ByteRange{lower, end - 1};
}

// Four zero bytes, then the index. The index alone makes the nonce differ, so one file key must
// not encrypt two different plaintexts at the same index: GCM depends on nonces that do not
// repeat.
std::array<std::uint8_t, 12> VTCrypto::pieceNonce(std::uint64_t index) noexcept {
    std::array<std::uint8_t, 12> nonce{};
    putBigEndian(nonce.data() + 4, index);
    return nonce;
}

std::array<std::uint8_t, 18> VTCrypto::pieceAAD(std::uint64_t index, bool isFinal) noexcept {
    // The offsets below rest on this length: label in bytes 0 to 8, index in 9 to 16, final flag
    // in 17.
    static_assert(SchemeLabels::piece.size() == 9);
    std::array<std::uint8_t, 18> aad{};
    std::copy(SchemeLabels::piece.begin(), SchemeLabels::piece.end(), aad.begin());
    putBigEndian(aad.data() + 9, index);
    aad[17] = isFinal ? 0x01 : 0x00;
    return aad;
}

void VTCrypto::encryptPieceInto(ByteView plaintext, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey,
                                std::span<std::uint8_t> out) {
    const auto nonce = pieceNonce(index);
    const auto aad = pieceAAD(index, isFinal);
    crypto::aesgcm::sealDetached(fileKey, nonce, aad, plaintext, out);
}

Bytes VTCrypto::encryptPiece(ByteView plaintext, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey) {
    Bytes out(plaintext.size() + crypto::aesgcm::tagSize);
    encryptPieceInto(plaintext, index, isFinal, fileKey, out);
    return out;
}

void VTCrypto::decryptPieceInto(ByteView encrypted, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey,
                                std::span<std::uint8_t> out) {
    if (encrypted.size() < crypto::aesgcm::tagSize) throw CryptoError(Code::badSealedBox);
    if (out.size() != encrypted.size() - crypto::aesgcm::tagSize) throw CryptoError(Code::decryptFailed);
    const auto nonce = pieceNonce(index);
    const auto aad = pieceAAD(index, isFinal);
    bool ok = false;
    try {
        // The two spans may start at the same address; decryptPiecesInPlace relies on that.
        ok = crypto::aesgcm::openDetached(fileKey, nonce, aad, encrypted, out);
    } catch (const crypto::CryptoLibraryError&) {
        ok = false;
    }
    if (!ok) throw CryptoError(Code::decryptFailed);
}

Bytes VTCrypto::decryptPiece(ByteView encrypted, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey) {
    if (encrypted.size() < crypto::aesgcm::tagSize) throw CryptoError(Code::badSealedBox);
    Bytes out(encrypted.size() - crypto::aesgcm::tagSize);
    decryptPieceInto(encrypted, index, isFinal, fileKey, out);
    return out;
}

// Decrypts bytes from the middle of one piece without its tag, so altered data yields wrong bytes
// rather than an error. Here encrypted is ciphertext alone, as long as out, and the range must not
// run past the piece's end.
void VTCrypto::decryptPieceRangeUnchecked(ByteView encrypted, std::uint64_t index, std::int64_t offset,
                                          const SymmetricKey& fileKey, std::span<std::uint8_t> out) {
    if (offset < 0 || offset > pieceSize || encrypted.size() != out.size() ||
        out.size() > static_cast<std::size_t>(pieceSize - offset)) {
        throw GeometryError();
    }
    const auto nonce = pieceNonce(index);
    try {
        crypto::aesgcm::decryptRangeUnchecked(fileKey, nonce, static_cast<std::uint64_t>(offset), encrypted, out);
    } catch (const crypto::CryptoLibraryError&) {
        throw CryptoError(Code::decryptFailed);
    }
}

std::size_t VTCrypto::decryptPiecesInPlace(std::span<std::uint8_t> buffer, std::int64_t firstPiece,
                                           std::int64_t lastPiece, std::int64_t size, const SymmetricKey& fileKey) {
    const auto range = encryptedRange(firstPiece, lastPiece, size);
    const auto expected = static_cast<std::size_t>(range.upper - range.lower) + 1;
    if (buffer.size() < static_cast<std::size_t>(tagSize)) throw CryptoError(Code::badSealedBox);
    if (buffer.size() != expected) throw CryptoError(Code::decryptFailed);
    const std::int64_t lastOfContent = pieceCount(size) - 1;
    // Each piece is opened where it lies and its plaintext moved down to its place, so the
    // pieces need one buffer, not two.
    std::uint8_t* bytes = buffer.data();
    std::size_t readAt = 0;
    std::size_t writeAt = 0;
    for (std::int64_t piece = firstPiece; piece <= lastPiece; ++piece) {
        const auto length = static_cast<std::size_t>(pieceLength(piece, size));
        const std::size_t encLength = length + static_cast<std::size_t>(tagSize);
        // The final flag follows the content's last piece, not the range's: reading pieces 0 to 1
        // of 3 passes false for both.
        decryptPieceInto(ByteView(bytes + readAt, encLength), static_cast<std::uint64_t>(piece), piece == lastOfContent,
                         fileKey, std::span<std::uint8_t>(bytes + readAt, length));
        // The second piece is read at pieceSize + tagSize and moved to pieceSize. Source and
        // target can overlap, which memcpy does not allow.
        if (writeAt != readAt) std::memmove(bytes + writeAt, bytes + readAt, length);
        readAt += encLength;
        writeAt += length;
    }
    // Only this many leading bytes are plaintext; what lies behind them in the buffer is left
    // over.
    return writeAt;
}

}  // namespace vt
