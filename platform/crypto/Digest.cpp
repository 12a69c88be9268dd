/*
 * Computes SHA-256, HMAC-SHA-256 and HKDF-SHA-256 through OpenSSL's EVP interface, keeping no
 * state between calls. Each function turns its inputs into non-null pointers with dataOrEmpty,
 * makes the library call and throws through fail() when the library does not report success. The
 * two fixed-size digests also insist that exactly 32 bytes were written.
 */
#include "platform/crypto/Digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "platform/crypto/CryptoLibraryError.h"

namespace vt::crypto {
namespace {

[[noreturn]] void fail() { throw CryptoLibraryError(CryptoLibraryError::Kind::internal); }

// OpenSSL treats a null pointer with length 0 as "not given" in places; an empty input is
// passed as a valid pointer to nothing instead.
const unsigned char* dataOrEmpty(ByteView bytes) {
    // Static storage keeps this address valid after the return; callers pair it with a length of
    // 0, so the byte is not read.
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

Sha256Digest sha256(ByteView data) {
    Sha256Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(dataOrEmpty(data), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != out.size()) {
        fail();
    }
    return out;
}

Sha256Digest hmacSha256(ByteView key, ByteView message) {
    Sha256Digest out{};
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, dataOrEmpty(key), key.size(), dataOrEmpty(message),
                  message.size(), out.data(), out.size(), &length) == nullptr ||
        length != out.size()) {
        fail();
    }
    return out;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    // HKDF numbers its 32-byte output blocks with a single octet, so 255 * 32 = 8160 bytes is the
    // ceiling.
    if (length == 0 || length > 255 * 32) fail();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) fail();
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go before the null
    // check and no path leaks it.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) fail();
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(dataOrEmpty(inputKeyMaterial)),
                                          inputKeyMaterial.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(dataOrEmpty(salt)),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(dataOrEmpty(info)),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) {
        // A failed derivation may leave partial key material behind, so the buffer is cleansed
        // before the exception releases it.
        OPENSSL_cleanse(out.data(), out.size());
        fail();
    }
    return out;
}

}  // namespace vt::crypto
