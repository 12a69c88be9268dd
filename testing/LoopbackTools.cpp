/*
 * Gives tests a throwaway TLS certificate, ways to break live HTTP connections at the socket
 * level, an unused port and a warm-up of the HTTP library. The connection helpers never see the
 * server's descriptors through its API. They walk /proc/self/fd, so they need Linux and a server
 * in the same process, and recognise a connection by its two port numbers. The warm-up serves two
 * requests on a private server and joins its thread, so it belongs before a test starts its own
 * server.
 */
#include "testing/LoopbackTools.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <stdexcept>

#include <httplib.h>

namespace vt::testing {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The data pointer leads into the BIO's own buffer, which has no terminating NUL, so the text
    // is copied by length while the BIO still lives.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // Other families, such as Unix sockets, have no port; -1 equals no real port, so they match no
    // search.
    return -1;
}

// Calls visit(fd, localPort, peerPort) for every connected socket of this process.
template <typename Visit>
void forEachConnection(Visit visit) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", where strtol stops before the end of the name.
        if (!end || *end != '\0' || fd < 0) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        // Fails for listening sockets, which have no peer, so a visitor gets connected sockets
        // only and the server's listener is left alone.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (!visit(static_cast<int>(fd), portOf(local), portOf(peer))) break;
    }
    closedir(dir);
}

// Finds this process's socket for the connection between the two loopback ports.
int findConnection(const httplib::Request& request) {
    int found = -1;
    forEachConnection([&](int fd, int localPort, int peerPort) {
        // With the client in this process too, both ends show up. For a server on 8080 and a
        // client on 50000, the server's end is (8080, 50000) and the client's (50000, 8080); this
        // order picks the server's.
        if (localPort == request.local_port && peerPort == request.remote_port) {
            found = fd;
            return false;
        }
        return true;
    });
    return found;
}

}  // namespace

SelfSignedCertificate::SelfSignedCertificate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    CertPtr cert(X509_new());
    check(cert != nullptr, "x509");
    // Version numbers count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting an hour in the past keeps the certificate valid when clocks differ slightly.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    check(san != nullptr, "alt name");
    X509_add_ext(cert.get(), san, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's length, 0 on failure.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "write certificate");
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    certificatePem = bioText(certBio.get());
    privateKeyPem = bioText(keyBio.get());

    std::string pattern = (std::filesystem::temp_directory_path() / "vt-cert-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real folder name.
    check(mkdtemp(pattern.data()) != nullptr, "folder");
    folder_ = pattern;
    certificateFile = folder_ + "/cert.pem";
    privateKeyFile = folder_ + "/key.pem";
    std::ofstream(certificateFile) << certificatePem;
    std::ofstream(privateKeyFile) << privateKeyPem;
    chmod(privateKeyFile.c_str(), 0600);
}

SelfSignedCertificate::~SelfSignedCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool dropConnection(const httplib::Request& request) {
    const int fd = findConnection(request);
    if (fd < 0) return false;
    // Shutdown rather than close: the server library still owns the descriptor and closes it.
    return shutdown(fd, SHUT_RDWR) == 0;
}

bool answerWithGarbage(const httplib::Request& request) {
    const int fd = findConnection(request);
    if (fd < 0) return false;
    static const char garbage[] = "this is not an answer\r\n\r\n";
    // The size leaves out the literal's NUL. MSG_NOSIGNAL turns a peer that has gone into an error
    // return instead of a SIGPIPE that would end the process.
    const ssize_t written = send(fd, garbage, sizeof(garbage) - 1, MSG_NOSIGNAL);
    shutdown(fd, SHUT_RDWR);
    return written > 0;
}

void shutdownAcceptedConnections(int port) {
    forEachConnection([&](int fd, int localPort, int) {
        // A client's end in this process has the port as its peer port, so it is not touched.
        if (localPort == port) shutdown(fd, SHUT_RDWR);
        return true;
    });
}

int unusedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    const int port = ntohs(address.sin_port);
    close(fd);
    return port;
}

}  // namespace vt::testing

namespace vt::testing {

namespace {

// Runs every connection on the accepting thread itself.
class InlineQueue : public httplib::TaskQueue {
public:
    // The next connection is accepted only after this job returns, so connections are served
    // strictly one at a time.
    void enqueue(std::function<void()> job) override { job(); }
    void shutdown() override {}
};

void warmUp() {
    httplib::Server server;
    server.new_task_queue = [] { return new InlineQueue(); };
    server.Get("/range", [](const httplib::Request&, httplib::Response& res) { res.set_content("ab", "text/plain"); });
    server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            sink.write("ab", 2);
            sink.done();
            return true;
        });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the HTTP library warm-up could not bind a loopback port");
    std::thread listener([&] { server.listen_after_bind(); });
    {
        httplib::Client client("127.0.0.1", port);
        // Each connection ends with its answer, which frees the single serving thread for the next
        // request.
        client.set_keep_alive(false);
        // Asks for the first byte of "ab". The answers are ignored, as only running the parsing
        // and chunking code matters.
        client.Get("/range", httplib::Headers{{"Range", "bytes=0-0"}});
        client.Get("/chunked");
    }
    // Ends listen_after_bind; without it the join would wait forever.
    server.stop();
    listener.join();
}

}  // namespace

void warmUpHttpLibrary() {
    static std::once_flag once;
    // Concurrent callers wait until the first run is finished. If warmUp throws, the flag stays
    // unset and the next call tries again.
    std::call_once(once, warmUp);
}

}  // namespace vt::testing
