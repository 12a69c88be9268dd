/*
 * Checks the platform cryptography wrappers against published test vectors and their own
 * contracts: hashing, HMAC and HKDF, AES-GCM, random bytes and P-256 keys. Known-answer tests pin
 * exact output, while the others check round trips, refused input and use from several threads.
 * Refusals come in two forms that the tests keep apart: misuse such as a wrong key size throws
 * CryptoLibraryError, whose kind libraryErrorKind extracts, while an AES-GCM blob that does not
 * open yields an empty optional or false.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoLibraryError.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Random.h"
#include "tests/crypto/Hex.h"

namespace vt {
namespace {

using testing::hex;
using testing::repeated;
using testing::toHex;
using Kind = crypto::CryptoLibraryError::Kind;

// Runs the callable and hands back the kind of the CryptoLibraryError it threw, so that a test can
// compare kinds with EXPECT_EQ. An exception of another type is not caught here and reaches
// GoogleTest, which fails the test.
template <class F>
Kind libraryErrorKind(F&& f) {
    try {
        f();
    } catch (const crypto::CryptoLibraryError& e) {
        return e.kind();
    }
    // Needed because the return value below is itself an expected kind in the HKDF length checks:
    // without this recorded failure, a call that threw nothing would pass there as Kind::internal.
    ADD_FAILURE() << "no CryptoLibraryError";
    return Kind::internal;
}

TEST(Digest, Sha256KnownAnswers) {
    EXPECT_EQ(toHex(crypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(crypto::sha256(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HmacSha256Rfc4231) {
    struct Case {
        Bytes key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {repeated(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {toBytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(toHex(crypto::hmacSha256(c.key, bytesOf(c.data))), c.mac) << c.data;
    // The empty key is a valid HMAC key (it equals an all-zero block).
    EXPECT_EQ(crypto::hmacSha256({}, bytesOf("x")), crypto::hmacSha256(repeated(0, 64), bytesOf("x")));
}

// Asking for 42 bytes takes two 32-byte SHA-256 blocks, the second cut to 10 bytes, so both the
// chaining of blocks and the truncation are covered.
TEST(Digest, HkdfSha256Rfc5869) {
    // Test case 1: salt and info given.
    EXPECT_EQ(toHex(crypto::hkdfSha256(repeated(0x0b, 22), hex("000102030405060708090a0b0c"),
                                       hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: empty salt and info.
    EXPECT_EQ(toHex(crypto::hkdfSha256(repeated(0x0b, 22), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // Empty input keying material is allowed (a master key of any length derives subkeys).
    EXPECT_EQ(crypto::hkdfSha256({}, bytesOf("s"), bytesOf("i"), 32).size(), 32u);
    // HKDF numbers its output blocks with one byte, so 255 * 32 = 8160 bytes is the most it can
    // give, and 8161 is the first length past that. A zero length is refused in the same way.
    EXPECT_EQ(libraryErrorKind([] { crypto::hkdfSha256(bytesOf("k"), {}, {}, 0); }), Kind::internal);
    EXPECT_EQ(libraryErrorKind([] { crypto::hkdfSha256(bytesOf("k"), {}, {}, 255 * 32 + 1); }), Kind::internal);
}

TEST(AesGcm, GcmSpecificationVectors) {
    struct Case {
        const char* key;
        const char* nonce;
        const char* aad;
        const char* plaintext;
        const char* ciphertext;
        const char* tag;
    };
    // The cases hold raw pointers into this string, so it must be declared before them and outlive
    // them.
    const std::string key15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {key15.c_str(), "cafebabefacedbaddecaf888", "",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5a"
         "a0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
         "93ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {key15.c_str(), "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5a"
         "a0de657ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
         "93ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        const crypto::SymmetricKey key(hex(c.key));
        const Bytes nonce = hex(c.nonce);
        const Bytes combined = crypto::aesgcm::seal(key, nonce, hex(c.aad), hex(c.plaintext));
        // seal returns nonce, ciphertext and tag joined in that order. For the first case this is
        // 12 + 0 + 16 = 28 bytes, or 56 hex digits.
        EXPECT_EQ(toHex(combined), std::string(c.nonce) + c.ciphertext + c.tag) << c.tag;
        const auto opened = crypto::aesgcm::open(key, combined, hex(c.aad));
        ASSERT_TRUE(opened.has_value()) << c.tag;
        EXPECT_EQ(toHex(*opened), c.plaintext);
    }
}

TEST(AesGcm, InPlaceAndRejections) {
    const crypto::SymmetricKey key(repeated(7, 32));
    const Bytes nonce = repeated(1, 12);
    const Bytes plain = toBytes("in place is allowed");
    Bytes buffer(plain.size() + crypto::aesgcm::tagSize);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    crypto::aesgcm::sealDetached(key, nonce, bytesOf("ad"), ByteView(buffer).first(plain.size()), buffer);
    // Taken before the in-place opening below writes plaintext over the ciphertext; the rejection
    // check further down needs the sealed form intact.
    const Bytes sealed = buffer;
    ASSERT_TRUE(crypto::aesgcm::openDetached(key, nonce, bytesOf("ad"), buffer,
                                             std::span<std::uint8_t>(buffer).first(plain.size())));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(plain.size())), plain);

    // A failed opening leaves no unauthenticated plaintext behind.
    Bytes out(plain.size(), 0xEE);
    // out starts as 0xEE, so the zeros expected afterwards prove that the failed call wiped it
    // rather than left it alone. The mismatch comes from the associated data, "other" against
    // "ad".
    EXPECT_FALSE(crypto::aesgcm::openDetached(key, nonce, bytesOf("other"), sealed, out));
    EXPECT_EQ(out, Bytes(plain.size(), 0));

    EXPECT_EQ(libraryErrorKind([&] { crypto::aesgcm::seal(crypto::SymmetricKey(repeated(7, 16)), nonce, {}, plain); }),
              Kind::keySize);
    EXPECT_EQ(libraryErrorKind([&] { crypto::aesgcm::seal(key, repeated(1, 16), {}, plain); }), Kind::nonceSize);
    // 27 bytes is one short of the 28 that nonce and tag alone need. open answers with an empty
    // optional here instead of throwing.
    EXPECT_FALSE(crypto::aesgcm::open(key, repeated(0, 27), {}).has_value());
}

TEST(AesGcm, ContextsArePerThread) {
    // Every thread seals and opens with its own context; results must not mix.
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes its own element and the vector is never resized,
    // so no lock is needed. The counters are read after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            const crypto::SymmetricKey key(repeated(static_cast<std::uint8_t>(t), 32));
            for (int i = 0; i < 200; ++i) {
                const Bytes nonce = crypto::randomBytes(12);
                // Lengths go from 0 to 199 * 37 = 7363 bytes, and the fill byte is the thread's
                // number, so plaintext that leaked in from another thread would show as a
                // mismatch.
                const Bytes plain(static_cast<std::size_t>(i * 37), static_cast<std::uint8_t>(t));
                const auto opened = crypto::aesgcm::open(key, crypto::aesgcm::seal(key, nonce, {}, plain), {});
                if (!opened || *opened != plain) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Random, FillsAndDiffers) {
    EXPECT_EQ(crypto::randomBytes(0).size(), 0u);
    const Bytes a = crypto::randomBytes(32);
    const Bytes b = crypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
}

// Uncompressed point form: the byte 04, then x and y at 32 bytes each, 65 bytes in total.
constexpr const char* generatorX963 =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ec"
    "ecbb6406837bf51f5";
// Valid private scalars run from 1 to this value minus one, which makes orderMinusOne the largest
// that must import and groupOrder the smallest that is too large.
constexpr const char* groupOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr const char* orderMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
constexpr const char* fieldPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

TEST(P256, PrivateKeyImportChecksRange) {
    // Scalar 1 gives the generator.
    Bytes one(32, 0);
    one[31] = 1;
    EXPECT_EQ(toHex(crypto::P256PrivateKey::fromRaw(one).publicKey().x963Representation()), generatorX963);
    EXPECT_NO_THROW(crypto::P256PrivateKey::fromRaw(hex(orderMinusOne)));

    // Zero, the order itself and a value above it fail on range; 31, 33 and 0 bytes fail on
    // length, so short input is not padded and long input is not cut.
    const Bytes refused[] = {Bytes(32, 0), hex(groupOrder), repeated(0xff, 32), Bytes(31, 1), Bytes(33, 1), Bytes{}};
    for (const auto& raw : refused) {
        EXPECT_EQ(libraryErrorKind([&] { crypto::P256PrivateKey::fromRaw(raw); }), Kind::keyImport) << toHex(raw);
    }
}

TEST(P256, PublicKeyImportValidatesThePoint) {
    EXPECT_NO_THROW(crypto::P256PublicKey::fromX963(hex(generatorX963)));
    const Bytes g = hex(generatorX963);

    Bytes offCurve = g;
    // Byte 64 is the last of y. For a given x only y and p - y lie on the curve, so flipping the
    // lowest bit leaves it.
    offCurve[64] ^= 1;
    Bytes compressedPrefix = g;
    compressedPrefix[0] = 0x02;
    Bytes hybridPrefix = g;  // hybrid forms are 65 bytes too, but are not accepted
    hybridPrefix[0] = 0x06;
    // Encodes x = p with y = 0: a coordinate equal to the field prime must be refused, not reduced
    // to 0.
    Bytes xOutsideField = hex(std::string("04") + fieldPrime + std::string(64, '0'));
    Bytes allZero(65, 0);
    allZero[0] = 0x04;
    const Bytes refused[] = {offCurve, compressedPrefix, hybridPrefix, xOutsideField, allZero,
                             Bytes(g.begin(), g.end() - 1), Bytes{0x00}, Bytes{}};
    for (const auto& raw : refused) {
        EXPECT_EQ(libraryErrorKind([&] { crypto::P256PublicKey::fromX963(raw); }), Kind::keyImport) << toHex(raw);
    }
    Bytes longer = g;
    longer.push_back(0);
    EXPECT_EQ(libraryErrorKind([&] { crypto::P256PublicKey::fromX963(longer); }), Kind::keyImport);
}

TEST(P256, EcdhNistVector) {
    // NIST CAVS ECC CDH primitive test vector, P-256, count 0.
    const auto own = crypto::P256PrivateKey::fromRaw(hex("7d74731637e3607b5b2b60f644a1e269a0ba56721408ab40f1b36e2b68aadbf3"));
    EXPECT_EQ(toHex(own.publicKey().x963Representation()),
              "04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
              "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141");
    const auto peer = crypto::P256PublicKey::fromX963(
        hex("04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
            "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"));
    EXPECT_EQ(toHex(own.sharedSecret(peer)), "46f4ca4b4ff70744f0e5b8be760008effe4ebeb70649ad6b2374e789910098f3");
}

TEST(P256, AgreementIsSymmetricAndKeysAreFresh) {
    const auto a = crypto::P256PrivateKey::generate();
    const auto b = crypto::P256PrivateKey::generate();
    EXPECT_NE(a.rawRepresentation(), b.rawRepresentation());
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
    EXPECT_EQ(a.sharedSecret(b.publicKey()).size(), 32u);
    const auto again = crypto::P256PrivateKey::fromRaw(a.rawRepresentation());
    EXPECT_EQ(again.publicKey(), a.publicKey());
}

}  // namespace
}  // namespace vt
