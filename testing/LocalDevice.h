#pragma once

// What a test, benchmark or the demo needs to play a signed-in device of the test service's
// account: a private data folder and the session that device would have stored.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "framework/store/StoredSession.h"
#include "testing/TestService.h"

namespace vt::testing {

// A private temporary folder (mkdtemp makes it 0700), removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "vt-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A temporary folder that is the shared data folder (VT_HOME) while it lives.
class TempHome : public TempFolder {
public:
    explicit TempHome(const std::string& prefix = "vt-home") : TempFolder(prefix) {
        ::setenv("VT_HOME", path().c_str(), 1);
    }
    ~TempHome() { ::unsetenv("VT_HOME"); }
};

// The session a device signed in to the service's account would hold.
inline StoredSession signedInSession(const TestService& service, const std::optional<std::string>& masterKey,
                                     std::int64_t signedInAt = 1'700'000'000'000,
                                     const std::string& deviceName = "Test Mac") {
    StoredSession s;
    s.serverURL = service.baseURL();
    s.token = service.token();
    s.accountId = service.account().id;
    s.email = service.account().email;
    s.deviceId = service.deviceId();
    s.deviceName = deviceName;
    s.masterKey = masterKey;
    s.signedInAt = signedInAt;
    return s;
}

}  // namespace vt::testing
