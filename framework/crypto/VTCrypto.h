#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/crypto/Bytes.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/SymmetricKey.h"

namespace vt {

// The drive's end-to-end key scheme: subkeys, sealed blobs, key wrapping, names and name tags,
// piece encryption and geometry, and the recovery-key text form. Static operations only; every
// one is pure and may run on any thread.
class VTCrypto {
public:
    VTCrypto() = delete;

    using SymmetricKey = crypto::SymmetricKey;
    using P256PrivateKey = crypto::P256PrivateKey;

    // The one error of the scheme for input it rejects. The opening operations never say why
    // authentication failed: a wrong key, a wrong label and damaged data look the same.
    class CryptoError : public Error {
    public:
        enum class Code { badKey, badSealedBox, badRecoveryKey, decryptFailed };

        explicit CryptoError(Code code) : Error(std::string(description(code))), code_(code) {}

        Code code() const noexcept { return code_; }
        static std::string_view description(Code code) noexcept;

        friend bool operator==(const CryptoError& a, const CryptoError& b) noexcept { return a.code_ == b.code_; }

    private:
        Code code_;
    };

    // The three working keys derived from the master key.
    struct Subkeys {
        SymmetricKey wrap;
        SymmetricKey name;
        SymmetricKey tag;

        friend bool operator==(const Subkeys&, const Subkeys&) = default;
    };

    // ---- Subkeys, sealing and key wrapping ----

    // HKDF-SHA-256 of the master key's bytes (any length) with the subkey salt and each subkey's info.
    static Subkeys subkeys(const SymmetricKey& masterKey);
    static SymmetricKey randomKey();
    static Bytes keyData(const SymmetricKey& key);

    // Sealed blob: nonce (12) | ciphertext | tag (16), the label's bytes authenticated as
    // associated data. A nonce, when given, must be 12 bytes (badSealedBox otherwise); callers
    // normally leave it out and get a fresh random one.
    static Bytes seal(ByteView plaintext, const SymmetricKey& key, std::string_view aad,
                      std::optional<ByteView> nonce = std::nullopt);
    // badSealedBox under 28 bytes; decryptFailed for every other failure.
    static Bytes open(ByteView blob, const SymmetricKey& key, std::string_view aad);

    static Bytes wrapFileKey(const SymmetricKey& fileKey, const Subkeys& subkeys);
    // As open; badKey when the opened key is not 32 bytes.
    static SymmetricKey unwrapFileKey(ByteView blob, const Subkeys& subkeys);

    static P256PrivateKey newAccountKeyPair();
    static Bytes wrapPrivateKey(const P256PrivateKey& privateKey, const Subkeys& subkeys);
    // As open; bytes that are no P-256 scalar fail with the key-import CryptoLibraryError.
    static P256PrivateKey unwrapPrivateKey(ByteView blob, const Subkeys& subkeys);

    static SymmetricKey recoveryWrapKey(ByteView recoveryKey, std::string_view accountId);
    static Bytes wrapMasterKey(const SymmetricKey& masterKey, ByteView recoveryKey, std::string_view accountId);
    // badRecoveryKey for every failure, so a mistyped key gives one message.
    static SymmetricKey unwrapMasterKey(ByteView blob, ByteView recoveryKey, std::string_view accountId);

    // ---- Names and name tags ----

    static std::string normalize(std::string_view name);
    // The base64url text of the NFC name's bytes sealed with the name subkey.
    static std::string encryptName(std::string_view name, const Subkeys& subkeys);
    // badSealedBox when the text is not base64url or too short; decryptFailed when it does not
    // open or is not UTF-8. The name comes back exactly as sealed.
    static std::string decryptName(std::string_view sealedName, const Subkeys& subkeys);
    // 22 characters: base64url of the first 16 bytes of HMAC-SHA-256(tag subkey,
    // parent id | 0x00 | comparison form of the name).
    static std::string nameTag(std::string_view parentId, std::string_view name, const Subkeys& subkeys);

    // ---- Piece encryption and geometry ----

    static constexpr std::int64_t pieceSize = 1'048'576;
    static constexpr std::int64_t tagSize = 16;
    static constexpr std::int64_t encPieceSize = pieceSize + tagSize;
    static constexpr std::int64_t piecesPerPart = 8;
    static constexpr std::int64_t partSize = piecesPerPart * encPieceSize;
    static constexpr std::int64_t maxParts = 10'000;

    // A geometry question outside the file (a negative index, an inverted range, a piece past
    // the end, a size whose encrypted form does not fit 64 bits). Never a byte range to read.
    class GeometryError : public Error {
    public:
        GeometryError() : Error("The requested range lies outside the file.") {}
    };

    // 0 for size <= 0, else ceil(size / pieceSize); never overflows.
    static std::int64_t pieceCount(std::int64_t size) noexcept;
    // Plaintext length of piece `index`: 0 for an index outside the file.
    static std::int64_t pieceLength(std::int64_t index, std::int64_t size) noexcept;
    // size + 16 per piece for size > 0; size <= 0 unchanged. GeometryError when it does not fit.
    static std::int64_t encryptedSize(std::int64_t size);
    // 8, or more when the file would otherwise need more than maxParts parts.
    static std::int64_t piecesPerPartForSize(std::int64_t size) noexcept;
    static std::int64_t partCount(std::int64_t size) noexcept;

    struct ByteRange {
        std::int64_t lower;  // inclusive
        std::int64_t upper;  // inclusive
        friend bool operator==(const ByteRange&, const ByteRange&) = default;
    };
    // The inclusive byte range of pieces first ... last within the encrypted content.
    // GeometryError unless 0 <= first <= last < pieceCount(size).
    static ByteRange encryptedRange(std::int64_t firstPiece, std::int64_t lastPiece, std::int64_t size);

    static std::array<std::uint8_t, 12> pieceNonce(std::uint64_t index) noexcept;
    static std::array<std::uint8_t, 18> pieceAAD(std::uint64_t index, bool isFinal) noexcept;

    // Ciphertext followed by the 16-byte tag. A key that is not 256-bit fails with the
    // cipher's CryptoLibraryError.
    static Bytes encryptPiece(ByteView plaintext, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey);
    // The same into `out`, which must be plaintext.size() + 16 bytes (and may be part of a
    // larger buffer, so a part body is filled without a copy).
    static void encryptPieceInto(ByteView plaintext, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey,
                                 std::span<std::uint8_t> out);
    // badSealedBox under 16 bytes; decryptFailed for any other failure.
    static Bytes decryptPiece(ByteView encrypted, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey);
    // The same into `out`, which must be encrypted.size() - 16 bytes.
    static void decryptPieceInto(ByteView encrypted, std::uint64_t index, bool isFinal, const SymmetricKey& fileKey,
                                 std::span<std::uint8_t> out);
    // Plaintext of bytes offset ..< offset + out.size() of piece `index`, from `encrypted`, its
    // ciphertext bytes at the same offsets, without the tag check: only for a piece that opened
    // whole before and whose copy has been checked against it since. GeometryError for a range
    // past a piece's length.
    static void decryptPieceRangeUnchecked(ByteView encrypted, std::uint64_t index, std::int64_t offset,
                                           const SymmetricKey& fileKey, std::span<std::uint8_t> out);
    // Opens the encrypted pieces first ... last of a content of `size` plaintext bytes, lying back
    // to back in `buffer`, in place: the plaintext ends up at the front of the buffer and its
    // length is returned. A buffer of another length than the pieces' fails like a damaged piece.
    static std::size_t decryptPiecesInPlace(std::span<std::uint8_t> buffer, std::int64_t firstPiece,
                                            std::int64_t lastPiece, std::int64_t size, const SymmetricKey& fileKey);

    // ---- Recovery key ----

    static constexpr std::size_t recoveryKeySize = 20;

    // Crockford's base32 alphabet, one symbol per entry.
    static const std::vector<std::string>& crockford();
    // 20 bytes from the secure random source; the random source's failure is passed on.
    static Bytes newRecoveryKey();
    // 5-bit symbols in groups of four joined by "-": 20 bytes give 39 characters.
    static std::string formatRecoveryKey(ByteView bytes);
    // Forgives case, white space, "-" and O/I/L for 0/1; badRecoveryKey for anything else.
    static Bytes parseRecoveryKey(std::string_view text);
};

}  // namespace vt
