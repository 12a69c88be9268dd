#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tasks/SerialQueue.h"

namespace vt::fp {

// The general pasteboard, kept in memory: what the extension copies for the user.
class Pasteboard {
public:
    static constexpr std::string_view stringType = "public.utf8-plain-text";

    static Pasteboard& general();

    // Empties the pasteboard; returns the new change count.
    std::int64_t clearContents();
    bool setString(const std::string& value, std::string_view type);
    std::optional<std::string> string(std::string_view type) const;
    std::int64_t changeCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> contents_;
    std::int64_t changeCount_ = 0;
};

// The process's main queue, where pasteboard writes happen.
inline SerialQueue& mainQueue() { return SerialQueue::main(); }

}  // namespace vt::fp
