#include "framework/streaming/StreamingDrive.h"

namespace vt {
namespace {

[[noreturn]] void notSupportedYet() { throw POSIXError(ENOSYS, "not supported yet"); }

}  // namespace

void StreamingDrive::activate() { notSupportedYet(); }
void StreamingDrive::startBackground(double) {}
void StreamingDrive::syncIfStale(double, double) {}
void StreamingDrive::shutdown(double) {}

}  // namespace vt
