#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/api/APIClient.h"
#include "testing/TestService.h"

namespace vt::apitest {

// A fresh service and a client signed in to it.
class ServiceTest : public ::testing::Test {
protected:
    testing::TestService service;
    APIClient client{service.baseURL(), service.token()};

    // The one request the service received last; fails the test when there is none.
    testing::JournalEntry last() const {
        const auto journal = service.journal();
        if (journal.empty()) {
            ADD_FAILURE() << "no request reached the service";
            return {};
        }
        return journal.back();
    }

    static std::set<std::string> keysOf(const json::Json& object) {
        std::set<std::string> keys;
        for (const auto& [key, value] : object.items()) keys.insert(key);
        return keys;
    }
};

}  // namespace vt::apitest
