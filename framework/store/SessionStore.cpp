/*
 * Keeps the signed-in session in one JSON file and announces a change only after that file has
 * been written or unlinked, so an observer that re-reads on the signal finds the new state.
 */
#include "framework/store/SessionStore.h"

#include <unistd.h>

#include <cstdlib>

#include "framework/store/JSONFile.h"
#include "framework/store/UserDefaults.h"
#include "framework/store/VTNotify.h"
#include "framework/store/VTPaths.h"

#ifndef VT_PRODUCTION_SERVER
#define VT_PRODUCTION_SERVER "https://api.vantrel.app"
#endif

namespace vt {

const std::string_view SessionStore::productionServer = VT_PRODUCTION_SERVER;

std::optional<StoredSession> SessionStore::load() { return JSONFile::read<StoredSession>(VTPaths::sessionFile()); }

void SessionStore::save(const StoredSession& session) {
    // The last argument asks for a private file; SettingsFile passes false there.
    JSONFile::write(session, VTPaths::sessionFile(), true);
    VTNotify::post(VTNotify::session);
}

void SessionStore::clear() {
    ::unlink(VTPaths::sessionFile().c_str());
    VTNotify::post(VTNotify::session);
}

std::string SessionStore::defaultServer() {
    if (const char* server = std::getenv("VT_SERVER")) return server;
    if (auto stored = UserDefaults::string("serverURL")) return *stored;
    return std::string(productionServer);
}

}  // namespace vt
