/*
 * Checks how a file is cut into pieces of 1 MiB, how those are grouped into upload parts, and how
 * each piece is encrypted. The geometry tests fix the sizes and byte ranges, including the largest
 * 64-bit values. The encryption tests then use that geometry to seal a file, find each piece again
 * by its range and open it. A piece opens only with the index, final flag and key it was sealed
 * with, so both directions must derive these in the same way.
 */
#include <gtest/gtest.h>

#include <limits>

#include "framework/crypto/VTCrypto.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoLibraryError.h"
#include "platform/crypto/Random.h"
#include "tests/crypto/CryptoErrorMatchers.h"
#include "tests/crypto/Hex.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;
using testing::cryptoErrorOf;
using testing::hex;
using testing::repeated;
using testing::toHex;

// The 64-bit type matters: 80'000 * MiB in the tables below is far beyond what 32 bits can hold.
constexpr std::int64_t MiB = 1'048'576;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

TEST(PieceGeometry, SizesTable) {
    struct Case {
        std::int64_t size;
        std::int64_t pieces;
        std::int64_t encrypted;
        std::int64_t perPart;
        std::int64_t parts;
        std::int64_t lastPieceLength;
    };
    // Each piece grows by a 16-byte tag, so 8 MiB + 1 byte makes 9 pieces, 144 extra bytes and two
    // parts. Parts hold 8 pieces until that would need more than 10,000 of them: 80,000 pieces fit
    // exactly, while 80,001 need 9 per part and so 8,889 parts.
    const Case cases[] = {
        {-5, 0, -5, 8, 0, 0},
        {0, 0, 0, 8, 0, 0},
        {1, 1, 17, 8, 1, 1},
        {MiB - 1, 1, MiB + 15, 8, 1, MiB - 1},
        {MiB, 1, 1'048'592, 8, 1, MiB},
        {MiB + 1, 2, 1'048'609, 8, 1, 1},
        {2'621'440, 3, 2'621'488, 8, 1, 524'288},
        {8 * MiB, 8, 8'388'736, 8, 1, MiB},
        {8 * MiB + 1, 9, 8 * MiB + 1 + 9 * 16, 8, 2, 1},
        {80'000 * MiB, 80'000, 80'000 * (MiB + 16), 8, 10'000, MiB},
        {80'000 * MiB + 1, 80'001, 80'000 * (MiB + 16) + 17, 9, 8'889, 1},
        {100'000 * MiB, 100'000, 100'000 * (MiB + 16), 10, 10'000, MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(VTCrypto::pieceCount(c.size), c.pieces);
        EXPECT_EQ(VTCrypto::encryptedSize(c.size), c.encrypted);
        EXPECT_EQ(VTCrypto::piecesPerPartForSize(c.size), c.perPart);
        EXPECT_EQ(VTCrypto::partCount(c.size), c.parts);
        EXPECT_LE(VTCrypto::partCount(c.size), VTCrypto::maxParts);
        // For a size with no pieces this asks for index -1, which has length 0 like the index one
        // past the end below.
        EXPECT_EQ(VTCrypto::pieceLength(c.pieces - 1, c.size), c.lastPieceLength);
        EXPECT_EQ(VTCrypto::pieceLength(c.pieces, c.size), 0);
        // With a single piece, the first is also the last and may be shorter than 1 MiB.
        if (c.pieces > 1) {
            EXPECT_EQ(VTCrypto::pieceLength(0, c.size), MiB);
        }
    }
    EXPECT_EQ(VTCrypto::encPieceSize, 1'048'592);
    EXPECT_EQ(VTCrypto::partSize, 8'388'736);
}

TEST(PieceGeometry, ExtremeSizesNeverOverflow) {
    // The size is 2^63 - 1, so rounding up by first adding MiB - 1 would overflow. The 2^43 pieces
    // are all full except the last, which is one byte short.
    EXPECT_EQ(VTCrypto::pieceCount(int64Max), std::int64_t{1} << 43);
    EXPECT_EQ(VTCrypto::pieceLength((std::int64_t{1} << 43) - 1, int64Max), MiB - 1);
    EXPECT_EQ(VTCrypto::pieceLength(int64Max, int64Max), 0);
    EXPECT_EQ(VTCrypto::pieceLength(-1, 10), 0);
    // 2^43 pieces over 10,000 parts is about 879,609,302.2, rounded up so that the part limit
    // holds.
    EXPECT_EQ(VTCrypto::piecesPerPartForSize(int64Max), 879'609'303);
    EXPECT_EQ(VTCrypto::partCount(int64Max), 10'000);
    // The encrypted size of the largest sizes does not fit 64 bits; that is refused, not wrapped.
    EXPECT_THROW(VTCrypto::encryptedSize(int64Max), VTCrypto::GeometryError);
    // This takes off the tag cost of the maximum size, 2^47 bytes. The smaller file has 2^27 fewer
    // pieces, so its encrypted size ends 2^31 below the 64-bit limit.
    const std::int64_t largestFitting = int64Max - VTCrypto::pieceCount(int64Max) * 16;
    EXPECT_EQ(VTCrypto::encryptedSize(largestFitting), largestFitting + VTCrypto::pieceCount(largestFitting) * 16);
    // The first piece's own range would fit easily, but a file whose total encrypted size does not
    // fit is refused as a whole.
    EXPECT_THROW(VTCrypto::encryptedRange(0, 0, int64Max), VTCrypto::GeometryError);
}

TEST(PieceGeometry, EncryptedRanges) {
    struct Case {
        std::int64_t first;
        std::int64_t last;
        std::int64_t size;
        std::int64_t lower;
        std::int64_t upper;
    };
    // Both ends are inclusive, so one plain byte occupies 0 to 16. For the last piece of 2,621,440
    // bytes, the start is 2 * 1,048,592 = 2,097,184, and 524,288 + 16 bytes from there end at
    // 2,621,487.
    const Case cases[] = {
        {0, 0, 1, 0, 16},
        {0, 0, MiB, 0, 1'048'591},
        {1, 1, MiB + 1, 1'048'592, 1'048'608},
        {0, 2, 2'621'440, 0, 2'621'487},
        {2, 2, 2'621'440, 2'097'184, 2'621'487},
        {1, 1, 2'621'440, 1'048'592, 2'097'183},
        {0, 7, 8 * MiB, 0, 8'388'735},
        {3, 5, 20 * MiB, 3 * 1'048'592, 6 * 1'048'592 - 1},
        {8, 8, 8 * MiB + 1, 8 * 1'048'592, 8 * 1'048'592 + 16},
    };
    for (const auto& c : cases) {
        // The parentheses around ByteRange are needed because the preprocessor would otherwise
        // split the macro argument at the comma inside the braces.
        EXPECT_EQ(VTCrypto::encryptedRange(c.first, c.last, c.size), (VTCrypto::ByteRange{c.lower, c.upper}))
            << c.first << "..." << c.last << " of " << c.size;
    }
}

TEST(PieceGeometry, RangesOutsideTheFileAreRefused) {
    struct Case {
        std::int64_t first;
        std::int64_t last;
        std::int64_t size;
    };
    // The rows with int64Max also guard the bounds check itself, since computing last + 1 before
    // comparing would overflow.
    const Case cases[] = {
        {-1, 0, MiB},           // negative index
        {1, 0, 3 * MiB},        // inverted
        {0, 3, 3 * MiB},        // past the last piece
        {3, 3, 3 * MiB},
        {0, 0, 0},              // an empty file has no pieces
        {0, 0, -1},
        {0, int64Max, MiB},
        {int64Max, int64Max, int64Max},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(VTCrypto::encryptedRange(c.first, c.last, c.size), VTCrypto::GeometryError)
            << c.first << "..." << c.last << " of " << c.size;
    }
}

TEST(PieceEncryption, NonceAndAssociatedDataLayout) {
    // The 12-byte nonce is four zero bytes followed by the index as eight big-endian bytes. It
    // depends on nothing else, so different contents must not be encrypted at the same index under
    // one key.
    EXPECT_EQ(toHex(VTCrypto::pieceNonce(0)), "000000000000000000000000");
    EXPECT_EQ(toHex(VTCrypto::pieceNonce(0x0102030405060708)), "000000000102030405060708");
    // The associated data is the nine label bytes, the index as eight big-endian bytes, and one
    // byte that is 1 for the final piece.
    EXPECT_EQ(toHex(VTCrypto::pieceAAD(3, false)), toHex(bytesOf("vt-piece1")) + "000000000000000300");
    EXPECT_EQ(toHex(VTCrypto::pieceAAD(3, true)), toHex(bytesOf("vt-piece1")) + "000000000000000301");

    // Independent of the helpers above: the piece is plain AES-256-GCM under that nonce and AAD.
    const VTCrypto::SymmetricKey key(repeated(0x33, 32));
    const Bytes plain = toBytes("piece content");
    const Bytes expected = crypto::aesgcm::seal(key, hex("000000000000000000000002"),
                                                hex(toHex(bytesOf("vt-piece1")) + "000000000000000201"), plain);
    // The library call puts the 12-byte nonce in front of its result. A stored piece omits it,
    // because the reader can rebuild it from the index.
    EXPECT_EQ(VTCrypto::encryptPiece(plain, 2, true, key), Bytes(expected.begin() + 12, expected.end()));
}

TEST(PieceEncryption, RoundTripsOverTheWholeGeometry) {
    const auto key = VTCrypto::randomKey();
    // The sizes sit on and around a piece boundary, and the last one gives three pieces with a
    // short tail of 100 bytes.
    for (std::int64_t size : {std::int64_t{1}, MiB - 1, MiB, MiB + 1, 2 * MiB + 100}) {
        const Bytes file = crypto::randomBytes(static_cast<std::size_t>(size));
        Bytes content;
        const std::int64_t pieces = VTCrypto::pieceCount(size);
        for (std::int64_t i = 0; i < pieces; ++i) {
            const ByteView piece = ByteView(file).subspan(static_cast<std::size_t>(i * MiB),
                                                          static_cast<std::size_t>(VTCrypto::pieceLength(i, size)));
            const Bytes sealed = VTCrypto::encryptPiece(piece, static_cast<std::uint64_t>(i), i == pieces - 1, key);
            EXPECT_EQ(sealed.size(), piece.size() + 16);
            content.insert(content.end(), sealed.begin(), sealed.end());
        }
        // This must stop the test on a mismatch, because the loop below slices content at offsets
        // computed from the size and could otherwise run past its end.
        ASSERT_EQ(static_cast<std::int64_t>(content.size()), VTCrypto::encryptedSize(size));
        // Decrypt piece by piece from the ranges the geometry gives.
        Bytes back;
        for (std::int64_t i = 0; i < pieces; ++i) {
            const auto range = VTCrypto::encryptedRange(i, i, size);
            // The range includes its upper end, hence the + 1 for the length.
            const ByteView slice = ByteView(content).subspan(static_cast<std::size_t>(range.lower),
                                                             static_cast<std::size_t>(range.upper - range.lower + 1));
            const Bytes plain = VTCrypto::decryptPiece(slice, static_cast<std::uint64_t>(i), i == pieces - 1, key);
            back.insert(back.end(), plain.begin(), plain.end());
        }
        EXPECT_EQ(back, file) << size;
    }
}

TEST(PieceEncryption, IntoCallerBuffers) {
    const auto key = VTCrypto::randomKey();
    const Bytes plain = crypto::randomBytes(1000);
    // Two pieces written side by side into one part body, as the upload does.
    Bytes body(2 * (1000 + 16));
    VTCrypto::encryptPieceInto(plain, 0, false, key, std::span<std::uint8_t>(body).first(1016));
    VTCrypto::encryptPieceInto(plain, 1, true, key, std::span<std::uint8_t>(body).subspan(1016));
    // Encryption has no random input, so the buffer form and the returning form can be compared
    // byte for byte.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 1016), VTCrypto::encryptPiece(plain, 0, false, key));
    Bytes out(1000);
    VTCrypto::decryptPieceInto(ByteView(body).subspan(1016), 1, true, key, out);
    EXPECT_EQ(out, plain);
    // The destination has to match the plaintext length, 1016 - 16 = 1000; one byte less is an
    // error and not a shortened result.
    Bytes wrongSize(999);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::decryptPieceInto(ByteView(body).subspan(1016), 1, true, key, wrongSize); }),
              Code::decryptFailed);
}

TEST(PieceEncryption, EmptyFinalPiece) {
    const auto key = VTCrypto::randomKey();
    const Bytes sealed = VTCrypto::encryptPiece({}, 0, true, key);
    EXPECT_EQ(sealed.size(), 16u);
    EXPECT_TRUE(VTCrypto::decryptPiece(sealed, 0, true, key).empty());
    // Anything shorter than the 16-byte tag cannot be a piece and reports badSealedBox, unlike
    // pieces of sufficient length that fail authentication.
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::decryptPiece(Bytes(15, 0), 0, true, key); }), Code::badSealedBox);
    EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::decryptPiece(Bytes{}, 0, true, key); }), Code::badSealedBox);
}

// Reordering, truncating, extending or damaging content all fail the same way.
TEST(PieceEncryption, TamperingAllFailsTheSameWay) {
    const auto key = VTCrypto::randomKey();
    const Bytes plain = crypto::randomBytes(4096);
    const Bytes middle = VTCrypto::encryptPiece(plain, 3, false, key);
    const Bytes last = VTCrypto::encryptPiece(plain, 3, true, key);
    // The bytes are taken by value, so every row damages its own copy and the original stays
    // intact for the others.
    auto flipped = [](Bytes b, std::size_t at) {
        b[at] ^= 0x40;
        return b;
    };
    struct Case {
        const char* what;
        Bytes encrypted;
        std::uint64_t index;
        bool isFinal;
        VTCrypto::SymmetricKey key;
    };
    // A sealed piece here is 4096 ciphertext bytes and a tag at offsets 4096 to 4111. The row that
    // adds 2^40 to the index would open if the index were cut to 32 bits anywhere.
    const Case cases[] = {
        {"first ciphertext byte", flipped(middle, 0), 3, false, key},
        {"last ciphertext byte", flipped(middle, 4095), 3, false, key},
        {"tag byte", flipped(middle, 4096 + 15), 3, false, key},
        {"next index", middle, 4, false, key},
        {"previous index", middle, 2, false, key},
        {"index in the high bytes", middle, 3 + (std::uint64_t{1} << 40), false, key},
        {"middle piece presented as final", middle, 3, true, key},
        {"final piece presented as not final", last, 3, false, key},
        {"truncated by one byte", Bytes(middle.begin(), middle.end() - 1), 3, false, key},
        {"only the tag left", Bytes(middle.end() - 16, middle.end()), 3, false, key},
        {"extended by one byte", [&] { Bytes b = middle; b.push_back(0); return b; }(), 3, false, key},
        {"wrong key", middle, 3, false, VTCrypto::randomKey()},
        {"key of the wrong size", middle, 3, false, VTCrypto::SymmetricKey(repeated(1, 16))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cryptoErrorOf([&] { VTCrypto::decryptPiece(c.encrypted, c.index, c.isFinal, c.key); }),
                  Code::decryptFailed)
            << c.what;
    }
    // The untouched pieces still open, which shows that the failures above come from the changes
    // and not from the setup.
    EXPECT_EQ(VTCrypto::decryptPiece(middle, 3, false, key), plain);
    EXPECT_EQ(VTCrypto::decryptPiece(last, 3, true, key), plain);
    // A key of the wrong size surfaces as a library error when encrypting, whereas decryption
    // reports it as decryptFailed like any other mismatch.
    EXPECT_THROW(VTCrypto::encryptPiece(plain, 0, true, VTCrypto::SymmetricKey(repeated(1, 16))),
                 crypto::CryptoLibraryError);
}

}  // namespace
}  // namespace vt
