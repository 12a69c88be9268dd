#include "platform/log/FailureText.h"

#include <regex>

namespace vt {

std::string withoutLinks(std::string_view text) {
    // Never destroyed: a worker still ending a transfer while the process exits may use it.
    static const std::regex& link = *new std::regex(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>]*)");
    return std::regex_replace(std::string(text), link, "<link>");
}

std::string failureText(const std::exception_ptr& failure, std::string_view otherwise) {
    if (!failure) return withoutLinks(otherwise);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return withoutLinks(e.what());
    } catch (...) {
        return withoutLinks(otherwise);
    }
}

}  // namespace vt
