#pragma once

#include <string>

namespace httplib {
struct Request;
}

namespace vt::testing {

// A throwaway self-signed certificate and its private key, both PEM, made fresh for "localhost".
struct SelfSignedCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
    // Writes both into files in a new private temporary folder; removed by the destructor.
    SelfSignedCertificate();
    ~SelfSignedCertificate();
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    std::string certificateFile;
    std::string privateKeyFile;

private:
    std::string folder_;
};

// Closes the connection that carried the request without any answer; the client sees the
// connection end before a status line. Returns false when the connection could not be found.
bool dropConnection(const httplib::Request& request);
// Writes text that is not HTTP on the connection and closes it.
bool answerWithGarbage(const httplib::Request& request);

// Shuts down every connection this process accepted on the given local port, so that threads
// waiting on idle keep-alive connections end at once instead of at their time-out.
void shutdownAcceptedConnections(int port);

// The HTTP library builds some tables lazily, in function-local statics, the first time a server
// thread parses a request line, a range header or sends a chunked answer. Its code is not built
// for the thread checker, which then cannot see that the initialisation is guarded and reports
// a race between the first two server threads. Calling this once before starting a server runs
// those paths on a thread that is joined before any real server exists. Idempotent.
void warmUpHttpLibrary();

// A loopback port on which nothing listens (bound and closed again at once).
int unusedLoopbackPort();

}  // namespace vt::testing
