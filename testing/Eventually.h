#pragma once

// Waiting in a test for what another thread or process brings about, with a bound so that a
// fault fails the test instead of hanging it.

#include <chrono>
#include <thread>

namespace vt::testing {

// Asks `condition` every `interval` until it holds or `limit` has passed; true when it held. It is
// asked once more at the end, so one that comes true just then still counts.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(interval);
    }
    return condition();
}

}  // namespace vt::testing
