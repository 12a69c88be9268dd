#include "framework/streaming/StreamingDrive.h"

namespace vt {
namespace {

[[noreturn]] void notSupportedYet() { throw POSIXError(ENOSYS, "not supported yet"); }

}  // namespace

void StreamingDrive::open(std::uint64_t, bool, bool) { notSupportedYet(); }
void StreamingDrive::close(std::uint64_t, bool, bool) {}
Bytes StreamingDrive::read(std::uint64_t, std::int64_t, std::size_t) { notSupportedYet(); }
std::size_t StreamingDrive::write(std::uint64_t, std::int64_t, ByteView) { notSupportedYet(); }
void StreamingDrive::setSize(std::uint64_t, std::int64_t) { notSupportedYet(); }
void StreamingDrive::setModified(std::uint64_t, std::chrono::system_clock::time_point) { notSupportedYet(); }

}  // namespace vt
