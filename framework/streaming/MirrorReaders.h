#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/store/DriveMirror.h"

namespace vt {

// Extra read connections on the mirror's database file. Each connection runs one statement at a
// time, and in WAL mode most of a small read is the start and end of its read transaction; with a
// few connections the host's many threads read side by side instead of queueing on one. Every read
// sees the last committed state. When the file can't be opened again (a temporary database), or
// all readers are busy and the pool is full, the mirror's own connection serves.
class MirrorReaders {
public:
    MirrorReaders(std::shared_ptr<DriveMirror> mirror, std::size_t count);
    MirrorReaders(const MirrorReaders&) = delete;
    MirrorReaders& operator=(const MirrorReaders&) = delete;

    // Runs body with a mirror to read from, held for this caller alone (or the shared one).
    template <typename F>
    auto read(F&& body) -> decltype(body(std::declval<DriveMirror&>())) {
        Lease lease(*this);
        return body(lease.mirror());
    }

private:
    class Lease {
    public:
        explicit Lease(MirrorReaders& owner);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        DriveMirror& mirror() const { return *mirror_; }

    private:
        MirrorReaders& owner_;
        DriveMirror* mirror_ = nullptr;
        std::size_t slot_ = 0;
        bool pooled_ = false;
    };

    const std::shared_ptr<DriveMirror> main_;
    const std::filesystem::path file_;
    const std::size_t count_;
    std::mutex mutex_;  // guards the two vectors and openFailed_; never held across a read
    std::vector<std::unique_ptr<DriveMirror>> readers_;
    std::vector<bool> busy_;
    bool openFailed_ = false;
};

}  // namespace vt
