#include "framework/streaming/StreamingDrive.h"

namespace vt {
namespace {

[[noreturn]] void notSupportedYet() { throw POSIXError(ENOSYS, "not supported yet"); }

}  // namespace

StreamingDrive::NamedID StreamingDrive::createFile(const std::string&, std::uint64_t) { notSupportedYet(); }
StreamingDrive::NamedID StreamingDrive::createDirectory(const std::string&, std::uint64_t) { notSupportedYet(); }
void StreamingDrive::remove(std::uint64_t, const std::string&, std::uint64_t) { notSupportedYet(); }

}  // namespace vt
