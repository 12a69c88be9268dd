/*
 * Imports, generates and uses P-256 keys on top of OpenSSL. Keys are stored as plain bytes, and
 * library objects are rebuilt from them for each operation, so validation happens once, in
 * fromX963 and fromRaw, and the later steps rely on it. A private key's public half is computed
 * from its scalar during import; generate draws random bytes and sends them through that same
 * import. sharedSecret then turns both stored forms into EVP keys with makePkey and runs the
 * derivation. Temporary library objects are held in Owned, so a throw from fail() releases them.
 */
#include "platform/crypto/P256.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "platform/crypto/CryptoLibraryError.h"
#include "platform/crypto/Random.h"

namespace vt::crypto {
namespace {

using Kind = CryptoLibraryError::Kind;

[[noreturn]] void fail(Kind kind) { throw CryptoLibraryError(kind); }

// One deleter serves all the library types here: unique_ptr calls the overload that matches its
// pointer. A new type used with Owned needs its own overload.
struct Free {
    void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
    // Clears the number before freeing it, because these BIGNUMs hold private scalars.
    void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
    void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

constexpr char groupName[] = "prime256v1";

Owned<EC_GROUP> newGroup() {
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) fail(Kind::internal);
    return group;
}

Owned<BN_CTX> newBnContext() {
    Owned<BN_CTX> ctx(BN_CTX_secure_new());
    if (!ctx) fail(Kind::internal);
    return ctx;
}

// Builds a library key from validated parts; the private scalar is optional.
Owned<EVP_PKEY> makePkey(const Bytes& publicX963, const BIGNUM* scalar) {
    // The builder keeps pointers to the pushed values, not copies, until OSSL_PARAM_BLD_to_param
    // runs, so publicX963 and scalar must stay alive up to that call.
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicX963.data(),
                                         publicX963.size()) != 1 ||
        (scalar != nullptr && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
        fail(Kind::internal);
    }
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) fail(Kind::internal);
    EVP_PKEY* raw = nullptr;
    // The selection has to match what was pushed: a key pair when a scalar is present, otherwise
    // only the public part.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        fail(Kind::keyImport);
    }
    return Owned<EVP_PKEY>(raw);
}

}  // namespace

P256PublicKey P256PublicKey::fromX963(ByteView bytes) {
    // The length is tested first, so bytes[0] is not read from an empty view.
    if (bytes.size() != x963Size || bytes[0] != 0x04) fail(Kind::keyImport);
    auto group = newGroup();
    auto bn = newBnContext();
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    if (!point) fail(Kind::internal);
    // Decoding rejects coordinates outside the field and points off the curve; the checks after
    // it say so explicitly rather than trusting that.
    if (EC_POINT_oct2point(group.get(), point.get(), bytes.data(), bytes.size(), bn.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), point.get(), bn.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), point.get()) != 0) {
        fail(Kind::keyImport);
    }
    return P256PublicKey(Bytes(bytes.begin(), bytes.end()));
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView scalarBytes) {
    if (scalarBytes.size() != rawSize) fail(Kind::keyImport);
    auto group = newGroup();
    auto bn = newBnContext();
    Owned<BIGNUM> scalar(BN_secure_new());
    if (!scalar || BN_bin2bn(scalarBytes.data(), static_cast<int>(scalarBytes.size()), scalar.get()) == nullptr) {
        fail(Kind::internal);
    }
    // Asks the library to use its constant-time paths where it has them, since this number is
    // secret.
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    if (order == nullptr) fail(Kind::internal);
    // Only 1 to n-1 is accepted, n being the group order. Both 0 and n would give the point at
    // infinity, and a larger value repeats a smaller key: n + 1 yields the same public point as 1.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), order) >= 0) fail(Kind::keyImport);

    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    // With the scalar in the generator's slot and the other point and multiplier null, this
    // computes scalar * G. The public key is thus derived and cannot disagree with the scalar.
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bn.get()) != 1) {
        fail(Kind::internal);
    }
    Bytes publicX963(P256PublicKey::x963Size);
    // The call returns the number of bytes written, or 0 on failure; the uncompressed form takes 1
    // + 32 + 32 = 65.
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicX963.data(),
                           publicX963.size(), bn.get()) != publicX963.size()) {
        fail(Kind::internal);
    }
    return P256PrivateKey(Bytes(scalarBytes.begin(), scalarBytes.end()), P256PublicKey(std::move(publicX963)));
}

P256PrivateKey P256PrivateKey::generate() {
    // Rejection sampling: a draw at or above the order happens with probability about 2^-32.
    Bytes raw(rawSize);
    // 64 rejections in a row have a probability of about 2^-2048, so running out of attempts is
    // reported as a failed random source.
    for (int attempt = 0; attempt < 64; ++attempt) {
        fillRandom(raw);
        try {
            P256PrivateKey key = fromRaw(raw);
            OPENSSL_cleanse(raw.data(), raw.size());
            return key;
        } catch (const CryptoLibraryError& error) {
            // keyImport here means the draw was 0 or not below the order, so the loop draws again.
            // Other kinds are real failures and are passed on.
            if (error.kind() != Kind::keyImport) {
                OPENSSL_cleanse(raw.data(), raw.size());
                throw;
            }
        }
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    fail(Kind::randomSource);
}

P256PrivateKey::~P256PrivateKey() {
    // A moved-from key has an empty scalar and nothing to cleanse.
    if (!scalar_.empty()) OPENSSL_cleanse(scalar_.data(), scalar_.size());
}

Bytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    Owned<BIGNUM> scalar(BN_secure_new());
    if (!scalar || BN_bin2bn(scalar_.data(), static_cast<int>(scalar_.size()), scalar.get()) == nullptr) {
        fail(Kind::internal);
    }
    auto own = makePkey(publicKey_.x963_, scalar.get());
    auto other = makePkey(peer.x963_, nullptr);
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // The last argument, 1, makes the library validate the peer's key as it is set.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 1) != 1) {
        fail(Kind::keyAgreement);
    }
    Bytes secret(32);
    std::size_t length = secret.size();
    // The length goes in as the buffer's capacity and comes back as the size written; anything
    // other than 32 is refused, so callers get a full x-coordinate.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
        OPENSSL_cleanse(secret.data(), secret.size());
        fail(Kind::keyAgreement);
    }
    return secret;
}

}  // namespace vt::crypto
