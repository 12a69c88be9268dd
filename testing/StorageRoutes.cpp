#include "testing/TestService.h"

namespace vt::testing {

void TestService::installStorageRoutes() {}

}  // namespace vt::testing
