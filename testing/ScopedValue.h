#pragma once

// Restorers of process-wide values a test changes (tuning values, the settable clock), so that
// the next test starts from what the process had.

#include <atomic>

#include "platform/tasks/Clock.h"

namespace vt::testing {

namespace detail {
template <typename T>
struct StoredValue {
    using type = T;
};
template <typename T>
struct StoredValue<std::atomic<T>> {
    using type = T;
};
}  // namespace detail

// Gives a process-wide value (a plain one or an atomic) back at the end of the scope as it was
// when the scope began; with a value, sets it for the scope.
template <typename T>
class ScopedValue {
public:
    using Value = typename detail::StoredValue<T>::type;

    explicit ScopedValue(T& target) : target_(target), saved_(target) {}
    ScopedValue(T& target, Value value) : ScopedValue(target) { target_ = value; }
    ~ScopedValue() { target_ = saved_; }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& target_;
    Value saved_;
};

// Gives the clock back to the system at the end of the scope.
struct ClockReset {
    ClockReset() = default;
    ~ClockReset() { Clock::reset(); }
    ClockReset(const ClockReset&) = delete;
    ClockReset& operator=(const ClockReset&) = delete;
};

}  // namespace vt::testing
