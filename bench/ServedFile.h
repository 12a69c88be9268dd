/*
 * Forks a process that generates, encrypts and serves one file, and gives the parent the session
 * and node needed to read it. Two pipes join the processes: one brings back a single line of JSON
 * once the service is ready, the other carries no data and ends the child when the parent closes
 * it. The content depends only on piece index and length, so either process can recreate a piece
 * with fillPiece instead of keeping a plain copy.
 */
#pragma once

// A test service in a child process holding one large file, and a device signed in to it: what
// the content benchmarks read from. The child keeps the content out of the benchmark's own
// resident memory.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/api/records/WireRecords.h"
#include "framework/crypto/DataEncoding.h"
#include "framework/crypto/KeyRing.h"
#include "framework/crypto/VTCrypto.h"
#include "framework/store/StoredSession.h"
#include "platform/json/Json.h"
#include "testing/TestService.h"

namespace vt::bench {

// The plaintext of piece `index`, made up on the spot so neither process has to hold the file.
inline void fillPiece(std::int64_t index, std::uint8_t* out, std::size_t length) {
    // The product wraps modulo 2^64, and the odd multiplier gives each index a different seed;
    // index 0 gives seed 1. The same index and length therefore yield the same bytes in both
    // processes.
    std::mt19937_64 random(static_cast<std::uint64_t>(index) * 0x9e3779b97f4a7c15ULL + 1);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(out + i, &word, 8);
    }
    // The tail takes one draw per byte. For a length of 20, two words fill bytes 0 to 15 and four
    // more draws fill bytes 16 to 19.
    for (; i < length; ++i) out[i] = static_cast<std::uint8_t>(random());
}

// A new private temporary folder made the shared data folder (VT_HOME) of this process.
inline std::string privateHome() {
    // mkdtemp overwrites the trailing X characters in place, so after the call this string holds
    // the real folder name.
    std::string home = (std::filesystem::temp_directory_path() / "vt-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("VT_HOME", home.c_str(), 1);
    return home;
}

class ServedFile {
public:
    // Forks the service; call before this process makes any thread.
    ServedFile(std::int64_t size, const VTCrypto::SymmetricKey& fileKey, const KeyRing& ring, const std::string& masterKeyText) {
        // `down` carries the child's JSON line to the parent; `up` exists so that the child can
        // notice its closing.
        int down[2];
        int up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe failed");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("fork failed");
        // The child must close its own copy of up[1]. A pipe reports end of file only when no
        // write end is left open, so with that copy open the loop at the end of serve would never
        // finish.
        if (child_ == 0) {
            ::close(down[0]);
            ::close(up[1]);
            serve(size, fileKey, ring, down[1], up[0]);
        }
        ::close(down[1]);
        ::close(up[0]);
        toChild_ = up[1];
        // Blocks until the child has encrypted the whole file and registered it. The parent's copy
        // of down[1] is closed before this, so if the child dies early the read ends instead of
        // hanging.
        const json::Json info = json::parse(readLine(down[0]));
        ::close(down[0]);
        session_.serverURL = json::requireString(info, "url");
        session_.token = json::requireString(info, "token");
        session_.accountId = json::requireString(info, "accountId");
        session_.email = "bench@example.com";
        session_.deviceId = json::requireString(info, "deviceId");
        session_.deviceName = "Bench";
        // The master key comes from the caller and never crosses the pipe; the child got fileKey
        // and ring through the fork.
        session_.masterKey = masterKeyText;
        node_ = RemoteNode::fromJson(info.at("node"));
    }
    // Closing the pipe ends the child.
    ~ServedFile() {
        ::close(toChild_);
        // The wait comes after the close: in the other order the child would still be reading its
        // pipe and the parent would block for good. It also reaps the child.
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    const StoredSession& session() const { return session_; }
    const RemoteNode& node() const { return node_; }

private:
    static void writeAll(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // write may accept only part of the text, so the loop carries on from the first byte
            // not yet sent.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("pipe write failed");
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads a byte at a time up to the newline, which is dropped. End of file or a read error also
    // ends the line, returning what had arrived.
    static std::string readLine(int fd) {
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

    // Runs only in the child and never returns, so the child cannot fall through into the parent's
    // half of the constructor.
    [[noreturn]] static void serve(std::int64_t size, const VTCrypto::SymmetricKey& fileKey, const KeyRing& ring,
                                   int toParent, int fromParent) {
        testing::TestService::Options options;
        options.journalBodyLimit = 0;
        testing::TestService service(options);
        std::string encrypted(static_cast<std::size_t>(VTCrypto::encryptedSize(size)), '\0');
        std::vector<std::uint8_t> plain(static_cast<std::size_t>(VTCrypto::pieceSize));
        const std::int64_t count = VTCrypto::pieceCount(size);
        auto* out = reinterpret_cast<std::uint8_t*>(encrypted.data());
        // Plaintext exists one piece at a time in a reused buffer, while the encrypted file is
        // held whole in the child's memory.
        for (std::int64_t i = 0; i < count; ++i) {
            const auto length = static_cast<std::size_t>(VTCrypto::pieceLength(i, size));
            fillPiece(i, plain.data(), length);
            // Piece i starts at i * encPieceSize and takes 16 bytes more than its plaintext. Only
            // the last piece is flagged as final, and it may be shorter than the others.
            VTCrypto::encryptPieceInto(ByteView(plain.data(), length), static_cast<std::uint64_t>(i), i == count - 1,
                                       fileKey, std::span<std::uint8_t>(out + i * VTCrypto::encPieceSize, length + 16));
        }
        const auto node = service.addFile("root", ring.encryptName("big.bin"), ring.tag("root", "big.bin"),
                                          std::move(encrypted), size, base64URL(VTCrypto::wrapFileKey(fileKey, ring.subkeys())));
        json::Json info = json::Json::object();
        info["url"] = service.baseURL();
        info["token"] = service.token();
        info["accountId"] = service.account().id;
        info["deviceId"] = service.deviceId();
        info["node"] = node.toJson();
        // Sent only after addFile, so the parent cannot ask for the file before it is there.
        // Compact JSON escapes line breaks inside strings, so the added newline is the one that
        // ends the message.
        writeAll(toParent, json::compactText(info) + "\n");
        char c = 0;
        // The service stays alive as a local of this function while the read blocks; the parent's
        // closing of the pipe makes it return 0.
        while (::read(fromParent, &c, 1) > 0) {
        }
        // Skips destructors and exit handlers, including those inherited from the parent, and does
        // not flush stdio buffers copied by the fork.
        std::_Exit(0);
    }

    pid_t child_ = -1;
    int toChild_ = -1;
    StoredSession session_;
    RemoteNode node_;
};

}  // namespace vt::bench
