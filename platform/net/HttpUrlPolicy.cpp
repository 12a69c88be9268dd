// Where this process may talk to and how URL parts are written.

#include <cctype>
#include <new>

#include "platform/base/Ascii.h"
#include "platform/net/HttpSessionInternal.h"

namespace vt::net {

namespace detail {

Target checkTarget(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) throw std::bad_alloc();
    struct Guard {
        CURLU* h;
        ~Guard() { curl_url_cleanup(h); }
    } guard{handle};
    // Unknown schemes are let through the parser so that the check below can refuse them with its
    // own message.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        throw badURL("The address is not valid.");
    }
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* text = nullptr;
        // The text belongs to the library and is freed after copying. An absent part gives an
        // empty string, which the checks below rely on.
        if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return {};
        std::string result(text);
        curl_free(text);
        return result;
    };
    Target target;
    target.scheme = part(CURLUPART_SCHEME, 0);
    for (auto& c : target.scheme) c = asciiLower(c);
    target.host = part(CURLUPART_HOST, 0);
    // The flag fills in the scheme's default, so https without a port gives 443.
    target.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (target.scheme != "http" && target.scheme != "https") throw badURL("Only http and https addresses are supported.");
    if (target.host.empty()) throw badURL("The address has no host.");
    if (!part(CURLUPART_USER, 0).empty() || !part(CURLUPART_PASSWORD, 0).empty()) {
        throw badURL("Addresses with credentials in them are not accepted.");
    }
    if (target.scheme == "http" && !isLoopbackHost(target.host)) {
        throw badURL("Plain http is only allowed to this computer; use https.");
    }
    return target;
}

}  // namespace detail

bool isLoopbackHost(std::string_view host) {
    // An IPv6 host in a URL comes in brackets: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (equalsIgnoringCase(host, "localhost")) return true;
    if (host == "::1" || equalsIgnoringCase(host, "0:0:0:0:0:0:0:1")) return true;
    // Dotted IPv4 in 127.0.0.0/8: exactly four decimal octets.
    int octets = 0;
    std::size_t i = 0;
    int first = -1;
    // The <= lets the loop see the empty octet after a trailing dot, so "127.0.0.1." is refused at
    // j == i.
    while (i <= host.size()) {
        std::size_t j = i;
        int value = 0;
        while (j < host.size() && std::isdigit(static_cast<unsigned char>(host[j]))) {
            value = value * 10 + (host[j] - '0');
            // Stops above 255 or at a fourth digit, which also keeps value from overflowing.
            if (value > 255 || j - i >= 3) return false;
            ++j;
        }
        if (j == i) return false;
        if (octets == 0) first = value;
        ++octets;
        if (j == host.size()) break;
        if (host[j] != '.') return false;
        i = j + 1;
    }
    // Short forms fail here: "127.1" has two octets.
    return octets == 4 && first == 127;
}

namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte: a space (0x20) gives "%20". A "%" becomes "%25", so text must not be encoded
// twice.
std::string percentEncode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace

// A "/" becomes "%2F", so the text stays one path segment.
std::string percentEncodeSegment(std::string_view text) { return percentEncode(text); }

// "&", "=" and "+" are escaped too, so names and values are encoded one at a time, not as a whole
// query.
std::string percentEncodeQuery(std::string_view text) { return percentEncode(text); }


}  // namespace vt::net
