// Piece encryption and decryption against raw OpenSSL AES-256-GCM over the same buffers, in the
// same run, on one thread. Prints the throughput ratios (target: at least 0.95) and MB/s; each
// figure is the best of several interleaved rounds, so a busy machine disturbs all alike.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "framework/crypto/VTCrypto.h"
#include "platform/crypto/Random.h"

namespace {

using vt::Bytes;
using vt::VTCrypto;
using Clock = std::chrono::steady_clock;

constexpr std::size_t pieceBytes = static_cast<std::size_t>(VTCrypto::pieceSize);
constexpr int piecesPerRound = 32;  // 32 MiB per round
constexpr int rounds = 25;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "raw AES-GCM failed: %s\n", what);
    std::exit(1);
}

// The reference: one context, the cipher fetched once, each piece with its own nonce and AAD,
// written into a buffer that already exists.
class RawGcm {
public:
    RawGcm() : cipher_(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
        if (cipher_ == nullptr || ctx_ == nullptr) die("set-up");
    }
    ~RawGcm() {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_CIPHER_free(cipher_);
    }
    RawGcm(const RawGcm&) = delete;
    RawGcm& operator=(const RawGcm&) = delete;

    void encrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, const std::uint8_t* in,
                 std::size_t length, std::uint8_t* out) {
        int n = 0;
        if (EVP_EncryptInit_ex2(ctx_, cipher_, key, nonce, nullptr) != 1 ||
            EVP_EncryptUpdate(ctx_, nullptr, &n, aad, 18) != 1 ||
            EVP_EncryptUpdate(ctx_, out, &n, in, static_cast<int>(length)) != 1 ||
            EVP_EncryptFinal_ex(ctx_, out + length, &n) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + length) != 1) {
            die("encrypt");
        }
    }

    void decrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, const std::uint8_t* in,
                 std::size_t length, std::uint8_t* out) {
        int n = 0;
        std::uint8_t tag[16];
        std::copy(in + length, in + length + 16, tag);
        if (EVP_DecryptInit_ex2(ctx_, cipher_, key, nonce, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
            EVP_DecryptUpdate(ctx_, nullptr, &n, aad, 18) != 1 ||
            EVP_DecryptUpdate(ctx_, out, &n, in, static_cast<int>(length)) != 1 ||
            EVP_DecryptFinal_ex(ctx_, out + length, &n) != 1) {
            die("decrypt");
        }
    }

private:
    EVP_CIPHER* cipher_;
    EVP_CIPHER_CTX* ctx_;
};

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Result {
    double best = 1e30;
    void add(double s) { best = std::min(best, s); }
};

double megabytesPerSecond(double secondsPerRound) {
    return static_cast<double>(pieceBytes) * piecesPerRound / secondsPerRound / 1e6;
}

void report(const char* line, const Result& ours, const Result& raw) {
    std::printf("%s: %.3f  (ours %.0f MB/s, raw %.0f MB/s)\n", line, raw.best / ours.best,
                megabytesPerSecond(ours.best), megabytesPerSecond(raw.best));
}

}  // namespace

int main() {
    const VTCrypto::SymmetricKey key = VTCrypto::randomKey();
    std::vector<Bytes> plain;
    for (int i = 0; i < piecesPerRound; ++i) plain.push_back(vt::crypto::randomBytes(pieceBytes));
    std::vector<Bytes> sealed(piecesPerRound, Bytes(pieceBytes + 16));
    std::vector<Bytes> opened(piecesPerRound, Bytes(pieceBytes));
    RawGcm raw;

    auto rawEncrypt = [&] {
        for (int i = 0; i < piecesPerRound; ++i) {
            const auto nonce = VTCrypto::pieceNonce(static_cast<std::uint64_t>(i));
            const auto aad = VTCrypto::pieceAAD(static_cast<std::uint64_t>(i), i == piecesPerRound - 1);
            raw.encrypt(key.bytes().data(), nonce.data(), aad.data(), plain[static_cast<std::size_t>(i)].data(),
                        pieceBytes, sealed[static_cast<std::size_t>(i)].data());
        }
    };
    auto rawDecrypt = [&] {
        for (int i = 0; i < piecesPerRound; ++i) {
            const auto nonce = VTCrypto::pieceNonce(static_cast<std::uint64_t>(i));
            const auto aad = VTCrypto::pieceAAD(static_cast<std::uint64_t>(i), i == piecesPerRound - 1);
            raw.decrypt(key.bytes().data(), nonce.data(), aad.data(), sealed[static_cast<std::size_t>(i)].data(),
                        pieceBytes, opened[static_cast<std::size_t>(i)].data());
        }
    };
    // The value-returning calls the pipelines use for a piece.
    auto oursEncrypt = [&] {
        for (int i = 0; i < piecesPerRound; ++i) {
            Bytes out = VTCrypto::encryptPiece(plain[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i),
                                               i == piecesPerRound - 1, key);
            sealed[static_cast<std::size_t>(i)].swap(out);
        }
    };
    auto oursDecrypt = [&] {
        for (int i = 0; i < piecesPerRound; ++i) {
            Bytes out = VTCrypto::decryptPiece(sealed[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i),
                                               i == piecesPerRound - 1, key);
            opened[static_cast<std::size_t>(i)].swap(out);
        }
    };
    // The calls that write into a buffer the caller already has (a part body, a read buffer).
    auto oursEncryptInto = [&] {
        for (int i = 0; i < piecesPerRound; ++i) {
            VTCrypto::encryptPieceInto(plain[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i),
                                       i == piecesPerRound - 1, key, sealed[static_cast<std::size_t>(i)]);
        }
    };
    auto oursDecryptInto = [&] {
        for (int i = 0; i < piecesPerRound; ++i) {
            VTCrypto::decryptPieceInto(sealed[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i),
                                       i == piecesPerRound - 1, key, opened[static_cast<std::size_t>(i)]);
        }
    };

    // Warm up, then interleave the contenders so that frequency changes hit all alike.
    rawEncrypt();
    oursEncrypt();
    oursDecrypt();
    Result rawEnc, rawDec, enc, dec, encInto, decInto;
    for (int r = 0; r < rounds; ++r) {
        rawEnc.add(seconds(rawEncrypt));
        enc.add(seconds(oursEncrypt));
        encInto.add(seconds(oursEncryptInto));
        rawDec.add(seconds(rawDecrypt));
        dec.add(seconds(oursDecrypt));
        decInto.add(seconds(oursDecryptInto));
    }
    if (opened != plain) {
        std::fprintf(stderr, "round trip mismatch\n");
        return 1;
    }

    // Same buffers as the reference: the calls that fill a buffer the caller already has.
    report("piece encrypt vs raw AES-GCM", encInto, rawEnc);
    report("piece decrypt vs raw AES-GCM", decInto, rawDec);
    // The convenience calls that return a new buffer per piece; the difference is the cost of
    // allocating and initialising 1 MiB, which the pipelines avoid by using the calls above.
    report("piece encrypt (new buffer per piece) vs raw AES-GCM", enc, rawEnc);
    report("piece decrypt (new buffer per piece) vs raw AES-GCM", dec, rawDec);
    return 0;
}
