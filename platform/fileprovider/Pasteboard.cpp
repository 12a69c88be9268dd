#include "platform/fileprovider/Pasteboard.h"

namespace vt::fp {

Pasteboard& Pasteboard::general() {
    // Never destroyed: a pending write on the main queue may still reach it while the process exits.
    static auto* board = new Pasteboard();
    return *board;
}

std::int64_t Pasteboard::clearContents() {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_.clear();
    return ++changeCount_;
}

bool Pasteboard::setString(const std::string& value, std::string_view type) {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_[std::string(type)] = value;
    return true;
}

std::optional<std::string> Pasteboard::string(std::string_view type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = contents_.find(type);
    if (found == contents_.end()) return std::nullopt;
    return found->second;
}

std::int64_t Pasteboard::changeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changeCount_;
}

}  // namespace vt::fp
