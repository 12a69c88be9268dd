#include "framework/streaming/StreamingDrive.h"

namespace vt {

bool StreamingDrive::hasUploadsInFlight() { return false; }

}  // namespace vt
