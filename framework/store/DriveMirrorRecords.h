#pragma once

// The rows of the mirror's bookkeeping tables, as plain values.

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

// A share link made on this device (table "shares"). Identity is `id`.
struct DriveShareLink {
    std::string id;
    std::string nodeId;
    std::string name;
    std::string link;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;

    bool operator==(const DriveShareLink&) const = default;
};

// One row of the transfer list the companion app shows (table "transfers"). Identity is `id`.
struct TransferRecord {
    enum class Kind { upload, download };
    enum class State { queued, active, waiting, paused, done, failed };

    std::string id;
    std::optional<std::string> nodeId;
    std::string name;
    Kind kind = Kind::upload;
    std::int64_t total = 0;
    std::int64_t done = 0;
    State state = State::queued;
    std::optional<std::string> error;
    std::int64_t updatedAt = 0;
    std::int64_t createdAt = 0;

    // From 0 to 1: done over total, capped at 1; with nothing to move, 1 once done and 0 before.
    double fraction() const {
        if (total <= 0) return state == State::done ? 1.0 : 0.0;
        double f = static_cast<double>(done) / static_cast<double>(total);
        return f > 1.0 ? 1.0 : (f < 0.0 ? 0.0 : f);
    }

    static const char* text(Kind kind) { return kind == Kind::download ? "download" : "upload"; }
    static const char* text(State state) {
        switch (state) {
            case State::queued: return "queued";
            case State::active: return "active";
            case State::waiting: return "waiting";
            case State::paused: return "paused";
            case State::done: return "done";
            case State::failed: return "failed";
        }
        return "queued";
    }
    // Unknown words read as upload and queued.
    static Kind kindFromText(const std::string& text) { return text == "download" ? Kind::download : Kind::upload; }
    static State stateFromText(const std::string& text) {
        if (text == "active") return State::active;
        if (text == "waiting") return State::waiting;
        if (text == "paused") return State::paused;
        if (text == "done") return State::done;
        if (text == "failed") return State::failed;
        return State::queued;
    }

    bool operator==(const TransferRecord&) const = default;
};

}  // namespace vt
