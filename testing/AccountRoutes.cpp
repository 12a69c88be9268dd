#include "testing/TestService.h"

namespace vt::testing {

void TestService::installAccountRoutes() {}

}  // namespace vt::testing
