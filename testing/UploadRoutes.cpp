#include "testing/TestService.h"

namespace vt::testing {

void TestService::installUploadRoutes() {}

}  // namespace vt::testing
