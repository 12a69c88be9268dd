/*
 * Turns libcurl result codes into the TransportError that callers classify by kind. Many codes
 * fold into one kind with a fixed text, while the original code travels along for diagnostics.
 * Addresses refused without a libcurl result get the same error type through badURL().
 */
#include <string>

#include "platform/net/HttpSessionInternal.h"

namespace vt::net::detail {

// Texts for the transport failures; they never include the URL, which may be a signed one.
TransportError makeTransportError(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {TransportFailure::offline, code, "The server's name could not be found."};
    case CURLE_COULDNT_CONNECT:
        return {TransportFailure::offline, code, "Couldn't connect to the server."};
    // A time-out counts as offline too, so isOffline() is true for a slow server as well as for an
    // unreachable one.
    case CURLE_OPERATION_TIMEDOUT:
        return {TransportFailure::offline, code, "The request timed out."};
    // These codes can arise after the connection was made, so the server may already have acted on
    // the request.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return {TransportFailure::offline, code, "The network connection was lost."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
        return {TransportFailure::secureConnection, code, "A secure connection to the server could not be made."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: this is an HTTP/0.9 answer
        return {TransportFailure::notHTTP, code, "The server's answer was not HTTP."};
    case CURLE_URL_MALFORMAT:
        return {TransportFailure::badURL, code, "The address is not valid."};
    default:
        // curl_easy_strerror() gives a general text for the code alone, so no detail of the
        // request enters the message.
        return {TransportFailure::other, code, std::string("The request failed: ") + curl_easy_strerror(code)};
    }
}

// Borrows libcurl's malformed-URL code, so kind and code match the CURLE_URL_MALFORMAT case above;
// the message passes through unchanged, so callers must keep the URL out of it.
TransportError badURL(std::string message) {
    return {TransportFailure::badURL, CURLE_URL_MALFORMAT, std::move(message)};
}

}  // namespace vt::net::detail
