#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/store/StoredSession.h"

namespace vt {

// Reading and writing "session.json" in the data folder. The file holds the token and the master
// key: it is written private to the user from its first byte, and its contents are never logged.
struct SessionStore {
    // The current session; none when the file is missing, unreadable or does not decode.
    static std::optional<StoredSession> load();
    // Writes the session as a private file, then posts the session signal. Throws the write's
    // failure (and posts nothing then).
    static void save(const StoredSession& session);
    // Removes the session file (a failure, a missing file included, is ignored), then posts the
    // session signal.
    static void clear();

    // The server offered for sign-in: $VT_SERVER whenever it is set (even empty), else the
    // user's "serverURL" default, else productionServer.
    static std::string defaultServer();
    static const std::string_view productionServer;
};

}  // namespace vt
