#include "framework/streaming/StreamingDrive.h"

namespace vt {

void StreamingDrive::flushAll() {}
bool StreamingDrive::waitForUploads(double) { return true; }

}  // namespace vt
