#include "platform/crypto/AesGcm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/crypto/CryptoLibraryError.h"

namespace vt::crypto::aesgcm {
namespace {

using Kind = CryptoLibraryError::Kind;

// OpenSSL takes int lengths; longer inputs go through in slices.
constexpr std::size_t maxSlice = std::size_t{1} << 30;

[[noreturn]] void fail(Kind kind = Kind::internal) { throw CryptoLibraryError(kind); }

// One encrypting and one decrypting context per thread, bound to the cipher once. Each message
// then only sets the key and nonce, so the hot path does no allocation or algorithm fetch.
class ThreadContexts {
public:
    ThreadContexts() {
        cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        ctrCipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        encrypt_ = EVP_CIPHER_CTX_new();
        decrypt_ = EVP_CIPHER_CTX_new();
        ctr_ = EVP_CIPHER_CTX_new();
        if (cipher_ == nullptr || ctrCipher_ == nullptr || encrypt_ == nullptr || decrypt_ == nullptr ||
            ctr_ == nullptr || EVP_EncryptInit_ex2(encrypt_, cipher_, nullptr, nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex2(decrypt_, cipher_, nullptr, nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex2(ctr_, ctrCipher_, nullptr, nullptr, nullptr) != 1) {
            release();
            fail();
        }
    }
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
    ~ThreadContexts() { release(); }

    EVP_CIPHER_CTX* encrypt() const { return encrypt_; }
    EVP_CIPHER_CTX* decrypt() const { return decrypt_; }
    EVP_CIPHER_CTX* ctr() const { return ctr_; }

    // Overwrites the last key schedule; touches no shared library state.
    void forgetKey() noexcept {
        const std::array<std::uint8_t, keySize> zeroKey{};
        const std::array<std::uint8_t, nonceSize> zeroNonce{};
        const std::array<std::uint8_t, 16> zeroCounter{};
        EVP_EncryptInit_ex2(encrypt_, nullptr, zeroKey.data(), zeroNonce.data(), nullptr);
        EVP_DecryptInit_ex2(decrypt_, nullptr, zeroKey.data(), zeroNonce.data(), nullptr);
        EVP_DecryptInit_ex2(ctr_, nullptr, zeroKey.data(), zeroCounter.data(), nullptr);
    }

private:
    void release() noexcept {
        EVP_CIPHER_CTX_free(encrypt_);
        EVP_CIPHER_CTX_free(decrypt_);
        EVP_CIPHER_CTX_free(ctr_);
        EVP_CIPHER_free(cipher_);
        EVP_CIPHER_free(ctrCipher_);
        encrypt_ = decrypt_ = ctr_ = nullptr;
        cipher_ = ctrCipher_ = nullptr;
    }

    EVP_CIPHER* cipher_ = nullptr;
    EVP_CIPHER* ctrCipher_ = nullptr;
    EVP_CIPHER_CTX* encrypt_ = nullptr;
    EVP_CIPHER_CTX* decrypt_ = nullptr;
    EVP_CIPHER_CTX* ctr_ = nullptr;
};

// Worker threads are detached, so one can end while the process exits and the library tears
// itself down; freeing library objects from that thread would race with the teardown. A thread
// that ends therefore parks its contexts here, with the last key overwritten, and a new thread
// takes them back. The shelf is never destroyed and holds at most one pair per thread that ran.
class ContextShelf {
public:
    std::unique_ptr<ThreadContexts> take() {
        {
            std::lock_guard guard(mutex_);
            if (!spare_.empty()) {
                auto contexts = std::move(spare_.back());
                spare_.pop_back();
                return contexts;
            }
        }
        return std::make_unique<ThreadContexts>();
    }
    void put(std::unique_ptr<ThreadContexts> contexts) noexcept {
        contexts->forgetKey();
        try {
            std::lock_guard guard(mutex_);
            spare_.push_back(std::move(contexts));
        } catch (...) {
            // Out of memory while a thread ends: freeing is the only way left.
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ThreadContexts>> spare_;
};

ContextShelf& shelf() {
    static auto* instance = new ContextShelf();
    return *instance;
}

struct ThreadSlot {
    std::unique_ptr<ThreadContexts> contexts;
    ThreadSlot() = default;
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
    ~ThreadSlot() {
        if (contexts) shelf().put(std::move(contexts));
    }
};

ThreadContexts& contexts() {
    thread_local ThreadSlot slot;
    if (!slot.contexts) slot.contexts = shelf().take();
    return *slot.contexts;
}

void checkSizes(const SymmetricKey& key, ByteView nonce) {
    if (key.size() != keySize) fail(Kind::keySize);
    if (nonce.size() != nonceSize) fail(Kind::nonceSize);
}

// Feeds associated data (out == nullptr) or text through the context in int-sized slices.
bool update(EVP_CIPHER_CTX* ctx, bool encrypting, std::uint8_t* out, ByteView in) {
    std::size_t done = 0;
    while (done < in.size()) {
        const std::size_t slice = std::min(in.size() - done, maxSlice);
        int written = 0;
        std::uint8_t* target = out == nullptr ? nullptr : out + done;
        const int ok = encrypting
                           ? EVP_EncryptUpdate(ctx, target, &written, in.data() + done, static_cast<int>(slice))
                           : EVP_DecryptUpdate(ctx, target, &written, in.data() + done, static_cast<int>(slice));
        if (ok != 1) return false;
        if (out != nullptr && static_cast<std::size_t>(written) != slice) return false;
        done += slice;
    }
    return true;
}

}  // namespace

void sealDetached(const SymmetricKey& key, ByteView nonce, ByteView aad, ByteView plaintext,
                  std::span<std::uint8_t> out) {
    checkSizes(key, nonce);
    if (out.size() != plaintext.size() + tagSize) fail();
    EVP_CIPHER_CTX* ctx = contexts().encrypt();
    int written = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, key.bytes().data(), nonce.data(), nullptr) != 1 ||
        !update(ctx, true, nullptr, aad) || !update(ctx, true, out.data(), plaintext) ||
        EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize),
                            out.data() + plaintext.size()) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        fail();
    }
}

bool openDetached(const SymmetricKey& key, ByteView nonce, ByteView aad, ByteView ciphertextAndTag,
                  std::span<std::uint8_t> out) {
    checkSizes(key, nonce);
    if (ciphertextAndTag.size() < tagSize || out.size() != ciphertextAndTag.size() - tagSize) fail();
    const std::size_t textSize = out.size();
    // Taken before decrypting: in place, the output may run over the input's ciphertext.
    std::array<std::uint8_t, tagSize> tag{};
    std::memcpy(tag.data(), ciphertextAndTag.data() + textSize, tagSize);
    EVP_CIPHER_CTX* ctx = contexts().decrypt();
    int written = 0;
    const bool ok =
        EVP_DecryptInit_ex2(ctx, nullptr, key.bytes().data(), nonce.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), tag.data()) == 1 &&
        update(ctx, false, nullptr, aad) && update(ctx, false, out.data(), ciphertextAndTag.first(textSize)) &&
        EVP_DecryptFinal_ex(ctx, out.data() + textSize, &written) == 1 && written == 0;
    // Unauthenticated plaintext never leaves this function.
    if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

void decryptRangeUnchecked(const SymmetricKey& key, ByteView nonce, std::uint64_t offset, ByteView ciphertext,
                           std::span<std::uint8_t> out) {
    checkSizes(key, nonce);
    if (out.size() != ciphertext.size()) fail();
    // GCM's stream for a 96-bit nonce: counter block nonce | 32-bit counter, the counter 1 for
    // the tag and 2 for the first 16 bytes of text. GCM steps only the low 32 bits while CTR
    // carries into the nonce, so the range must not reach the counter's wrap.
    constexpr std::uint64_t limit = (std::uint64_t{1} << 36) - 32;
    if (offset > limit || ciphertext.size() > limit - offset) fail();
    if (ciphertext.empty()) return;
    const std::uint64_t block = offset / 16 + 2;
    std::array<std::uint8_t, 16> counter{};
    std::memcpy(counter.data(), nonce.data(), nonceSize);
    counter[12] = static_cast<std::uint8_t>(block >> 24);
    counter[13] = static_cast<std::uint8_t>(block >> 16);
    counter[14] = static_cast<std::uint8_t>(block >> 8);
    counter[15] = static_cast<std::uint8_t>(block);
    EVP_CIPHER_CTX* ctx = contexts().ctr();
    if (EVP_DecryptInit_ex2(ctx, nullptr, key.bytes().data(), counter.data(), nullptr) != 1) fail();
    std::size_t done = 0;
    // A range starting inside a 16-byte block: that block's keystream is taken whole and the
    // bytes before the range skipped.
    if (const std::size_t skip = offset % 16; skip != 0) {
        std::array<std::uint8_t, 16> first{};
        done = std::min<std::size_t>(16 - skip, ciphertext.size());
        std::memcpy(first.data() + skip, ciphertext.data(), done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx, first.data(), &written, first.data(), 16) != 1 || written != 16) fail();
        std::memcpy(out.data(), first.data() + skip, done);
        OPENSSL_cleanse(first.data(), first.size());
    }
    if (done < ciphertext.size() && !update(ctx, false, out.data() + done, ciphertext.subspan(done))) {
        OPENSSL_cleanse(out.data(), out.size());
        fail();
    }
}

std::array<std::uint8_t, tagSize> gmac(const SymmetricKey& key, ByteView nonce, ByteView data) {
    checkSizes(key, nonce);
    std::array<std::uint8_t, tagSize> tag{};
    EVP_CIPHER_CTX* ctx = contexts().encrypt();
    int written = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, key.bytes().data(), nonce.data(), nullptr) != 1 ||
        !update(ctx, true, nullptr, data) || EVP_EncryptFinal_ex(ctx, tag.data(), &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
        fail();
    }
    return tag;
}

Bytes seal(const SymmetricKey& key, ByteView nonce, ByteView aad, ByteView plaintext) {
    checkSizes(key, nonce);
    Bytes out(nonceSize + plaintext.size() + tagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    sealDetached(key, nonce, aad, plaintext, std::span<std::uint8_t>(out).subspan(nonceSize));
    return out;
}

std::optional<Bytes> open(const SymmetricKey& key, ByteView combined, ByteView aad) {
    if (combined.size() < combinedOverhead) return std::nullopt;
    Bytes out(combined.size() - combinedOverhead);
    if (!openDetached(key, combined.first(nonceSize), aad, combined.subspan(nonceSize), out)) return std::nullopt;
    return out;
}

}  // namespace vt::crypto::aesgcm
