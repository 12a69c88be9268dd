#include "framework/streaming/StreamingDrive.h"

namespace vt {
namespace {

[[noreturn]] void notSupportedYet() { throw POSIXError(ENOSYS, "not supported yet"); }

}  // namespace

void StreamingDrive::reclaim(std::uint64_t) {}
Bytes StreamingDrive::xattr(const std::string&, std::uint64_t) { notSupportedYet(); }
std::vector<std::string> StreamingDrive::xattrNames(std::uint64_t) { notSupportedYet(); }
void StreamingDrive::setXattr(const std::string&, const std::optional<Bytes>&, std::uint64_t, XattrPolicy) { notSupportedYet(); }
int StreamingDrive::pendingUploadCount() { return 0; }
std::int64_t StreamingDrive::stagingBytes() { return 0; }

}  // namespace vt
