#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "framework/streaming/DriveRecords.h"

namespace vt {

class DriveSession;
class DriveTree;
class MirrorReaders;

// The volume's size figures and the quota test of growing files. The mirror's counts are read at
// most every few seconds; the account's figures come from the session; the bytes still waiting
// to upload are the staged files' (read from the tree under its lock, their nodes' sizes from the
// mirror after it).
//
// The waiting bytes cost a pass over the items, so a write far from the limit is let through on
// the last count plus what was let through since; only a write that might not fit, or a count
// older than a few seconds, counts again, and no write is refused without a fresh count.
//
// Its lock guards the cached counts only; it is a leaf, never held across a mirror read.
class DriveUsage {
public:
    DriveUsage(MirrorReaders& readers, DriveSession& session, DriveTree& tree);
    DriveUsage(const DriveUsage&) = delete;
    DriveUsage& operator=(const DriveUsage&) = delete;

    DriveStatistics statistics();
    // Throws EDQUOT when the account's quota leaves no room for `bytes` more on top of what is
    // written and not yet on the service.
    void checkCanGrow(std::int64_t bytes);
    // What the files written here add to the service once uploaded: each staged file's growth
    // beyond its node's size (its whole size when it has no node yet).
    std::int64_t waitingBytes();

private:
    struct Counts {
        std::int64_t at = 0;  // ms since 1970
        std::int64_t files = 0;
        std::int64_t bytes = 0;
    };

    MirrorReaders& readers_;
    DriveSession& session_;
    DriveTree& tree_;
    std::mutex lock_;
    std::optional<Counts> cached_;
    // The last count of the waiting bytes, when it was made, and the growth let through since.
    std::optional<std::int64_t> waiting_;
    std::chrono::steady_clock::time_point waitingAt_{};
    std::int64_t grownSince_ = 0;
};

}  // namespace vt
