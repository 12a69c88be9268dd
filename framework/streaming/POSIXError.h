#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/Error.h"

namespace vt {

// A refusal of the streaming drive, carrying the errno value the volume host hands to the
// kernel. Codes are Linux's own, named by their <cerrno> constants.
class POSIXError : public Error {
public:
    explicit POSIXError(int code) : Error(std::generic_category().message(code)), code_(code) {}
    POSIXError(int code, std::string message) : Error(std::move(message)), code_(code) {}

    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace vt
