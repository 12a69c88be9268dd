// The loopback test service in a process of its own, for measurements that must not count the
// service's memory (it keeps every uploaded byte). Prints one line, the server URL, the token,
// the account id and the device id separated by spaces, then serves until its input closes.
//
//   upload_service

#include <iostream>
#include <string>

#include "testing/TestService.h"

int main() {
    vt::testing::TestService::Options options;
    options.journalBodyLimit = 0;  // keep request bodies out of the journal: they are large
    vt::testing::TestService service(options);
    std::cout << service.baseURL() << " " << service.token() << " " << service.account().id << " "
              << service.deviceId() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
