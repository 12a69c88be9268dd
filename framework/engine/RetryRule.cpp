#include "framework/engine/RetryRule.h"

#include <memory>
#include <mutex>

#include "framework/api/APIClient.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Cancellation.h"

namespace vt {

namespace {

std::mutex waitMutex;
std::shared_ptr<const RetryRule::Wait> waitOverride;

}  // namespace

bool RetryRule::isTransient(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError&) {
        return true;
    } catch (const APIError& e) {
        const auto status = e.status();
        return status == 0 || status == 429 || status >= 500;
    } catch (const CancellationError&) {
        return false;
    } catch (const net::TransportError&) {
        // Cancellation arrives as CancellationError, never as a transport failure.
        return true;
    } catch (...) {
        return false;
    }
}

void RetryRule::setWait(Wait wait) {
    std::lock_guard<std::mutex> lock(waitMutex);
    waitOverride = wait ? std::make_shared<const Wait>(std::move(wait)) : nullptr;
}

void RetryRule::wait(std::chrono::nanoseconds span) {
    std::shared_ptr<const Wait> custom;
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        custom = waitOverride;
    }
    if (custom) {
        (*custom)(span);
        return;
    }
    sleepFor(span);
}

}  // namespace vt
