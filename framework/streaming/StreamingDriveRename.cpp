#include "framework/streaming/StreamingDrive.h"

namespace vt {
namespace {

[[noreturn]] void notSupportedYet() { throw POSIXError(ENOSYS, "not supported yet"); }

}  // namespace

std::string StreamingDrive::rename(std::uint64_t, std::uint64_t, const std::string&, const std::string&, std::uint64_t,
                                   std::optional<std::uint64_t>) {
    notSupportedYet();
}

}  // namespace vt
