#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
    using FailureLog = std::function<void(const std::string& line)>;

    // `failureLog` hears of every failed read, one line each; the failure itself goes on to the
    // caller.
    MirrorReaders(std::shared_ptr<DriveMirror> mirror, std::size_t count, FailureLog failureLog = nullptr);
    MirrorReaders(const MirrorReaders&) = delete;
    MirrorReaders& operator=(const MirrorReaders&) = delete;

    // Runs body with a mirror to read from, held for this caller alone (or the shared one).
    // A failed read (SQLiteDB::DBError) is logged and rethrown; a read inside another one's body
    // leaves the line to the outer one.
    template <typename F>
    auto read(F&& body) -> decltype(body(std::declval<DriveMirror&>())) {
        Lease lease(*this);
        const Nesting nesting;
        try {
            return body(lease.mirror());
        } catch (const SQLiteDB::DBError& error) {
            if (nesting.outermost()) logFailure(error);
            throw;
        }
    }

    // As read, for callers that never fail: a failed read is logged and gives `fallback`.
    template <typename T, typename F>
    T readOr(T fallback, F&& body) {
        try {
            return read(std::forward<F>(body));
        } catch (const SQLiteDB::DBError&) {
            return fallback;  // logged by read
        }
    }

private:
    // How many reads the calling thread is inside of.
    class Nesting {
    public:
        Nesting() noexcept { ++depth_; }
        ~Nesting() { --depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        bool outermost() const noexcept { return depth_ == 1; }

    private:
        inline static thread_local int depth_ = 0;
    };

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

    void logFailure(const SQLiteDB::DBError& error) const noexcept;

    const std::shared_ptr<DriveMirror> main_;
    const std::filesystem::path file_;
    const std::size_t count_;
    const FailureLog failureLog_;
    std::mutex mutex_;  // guards the two vectors and openFailed_; never held across a read
    std::vector<std::unique_ptr<DriveMirror>> readers_;
    std::vector<bool> busy_;
    bool openFailed_ = false;
};

}  // namespace vt
