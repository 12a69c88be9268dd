/*
 * Decides which failures deserve another attempt and performs the pause between attempts.
 * retryingTransient asks isTransient() inside its handler and then calls wait(), which uses one
 * process-wide replaceable function or the default sleep.
 */
#include "framework/engine/RetryRule.h"

#include <memory>
#include <mutex>

#include "framework/api/APIClient.h"
#include "platform/net/HttpSession.h"
#include "platform/tasks/Cancellation.h"

namespace vt {

namespace {

// Never destroyed: a retry on a detached worker may still wait while the process exits.
struct WaitSetting {
    std::mutex mutex;
    std::shared_ptr<const RetryRule::Wait> custom;
};

WaitSetting& waitSetting() {
    static auto* setting = new WaitSetting();
    return *setting;
}

}  // namespace

bool RetryRule::isTransient(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        // Rethrowing is how the type behind the pointer is reached; a type matched by no handler
        // above the last one counts as final.
        std::rethrow_exception(error);
    } catch (const NetworkError&) {
        return true;
    } catch (const APIError& e) {
        return e.isTransient();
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
    WaitSetting& setting = waitSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.custom = wait ? std::make_shared<const Wait>(std::move(wait)) : nullptr;
}

void RetryRule::wait(std::chrono::nanoseconds span) {
    // The shared pointer is copied under the lock and called outside it, so a long wait blocks
    // nobody and a concurrent setWait() cannot destroy the function while it runs.
    std::shared_ptr<const Wait> custom;
    {
        WaitSetting& setting = waitSetting();
        std::lock_guard<std::mutex> lock(setting.mutex);
        custom = setting.custom;
    }
    if (custom) {
        (*custom)(span);
        return;
    }
    sleepFor(span);
}

}  // namespace vt
