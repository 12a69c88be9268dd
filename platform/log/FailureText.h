#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vt {

// The text with every link in it (scheme://...) replaced by "<link>": a link may carry a
// signature, a token or a key in its query or fragment, and such texts are never logged or kept.
std::string withoutLinks(std::string_view text);

// A failure's text for a log line or a stored failure message: what() of a std::exception,
// `otherwise` for anything else (or no failure at all), always without links.
std::string failureText(const std::exception_ptr& failure, std::string_view otherwise);

}  // namespace vt
