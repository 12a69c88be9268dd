/*
 * Refuses a text by its bytes first, then by its scheme, then by an empty host; port and path are
 * not parsed.
 */
#include "framework/api/WebURL.h"

#include "platform/base/Ascii.h"

namespace vt {

bool isWebURL(std::string_view text) {
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
            c == '|' || c == '}') {
            return false;
        }
    }
    std::size_t rest = 0;
    if (startsWithIgnoringCase(text, "https://")) {
        rest = 8;
    } else if (startsWithIgnoringCase(text, "http://")) {
        rest = 7;
    } else {
        return false;
    }
    // Without "/", "?" or "#" the count is far too large, and substr cuts it to the end.
    const std::string_view authority = text.substr(rest, text.find_first_of("/?#", rest) - rest);
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host.front() != ':';
}

}  // namespace vt
