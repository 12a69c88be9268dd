#include "platform/secrets/SecretServiceStore.h"

#if __has_include(<libsecret/secret.h>)
#define VT_HAVE_LIBSECRET 1
#include <libsecret/secret.h>
#endif

#include <memory>

namespace vt {

#if VT_HAVE_LIBSECRET

namespace {

using Reason = CredentialStoreError::Reason;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

const SecretSchema* schema() {
    // Built once; the schema name keeps our items apart from other programs' items.
    static SecretSchema* const value =
        secret_schema_new("app.vantrel.Credential", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return value;
}

// The table borrows the two texts; they must outlive it.
TablePtr attributes(const std::string& service, const std::string& account) {
    TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

bool isUnreachable(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
            return true;
        default:
            return false;
        }
    }
    return error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_TIMED_OUT);
}

// Maps a failure of an operation on a reachable service to its reason.
[[noreturn]] void fail(ErrorPtr error) {
    if (!error) throw CredentialStoreError(Reason::failed);
    std::string detail = error->message ? error->message : "";
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        throw CredentialStoreError(Reason::locked, std::move(detail));
    }
    // A prompt to unlock that was dismissed, or that could not be shown at all.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
        throw CredentialStoreError(Reason::locked, std::move(detail));
    }
    if (isUnreachable(error.get())) throw CredentialStoreError(Reason::unavailable, std::move(detail));
    throw CredentialStoreError(Reason::failed, std::move(detail));
}

// The session's Secret Service with an open session for transferring secrets. Any failure to
// get there (no session bus, no service that can be started) means the store is unreachable.
ServicePtr connect() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service) {
        throw CredentialStoreError(Reason::unavailable, error && error->message ? error->message : "");
    }
    return ServicePtr(service);
}

}  // namespace

void SecretServiceStore::set(const std::string& service, const std::string& account, const std::string& secret) {
    ServicePtr connection = connect();
    TablePtr attrs = attributes(service, account);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean stored = secret_service_store_sync(connection.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                service.c_str(), value.get(), nullptr, &raw);
    if (!stored) fail(ErrorPtr(raw));
    if (raw) g_error_free(raw);
}

std::optional<std::string> SecretServiceStore::get(const std::string& service, const std::string& account) {
    ServicePtr connection = connect();
    TablePtr attrs = attributes(service, account);
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(connection.get(), schema(), attrs.get(), nullptr, &raw));
    if (raw) fail(ErrorPtr(raw));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
    ServicePtr connection = connect();
    TablePtr attrs = attributes(service, account);
    GError* raw = nullptr;
    // FALSE without an error only says that there was nothing to remove.
    secret_service_clear_sync(connection.get(), schema(), attrs.get(), nullptr, &raw);
    if (raw) fail(ErrorPtr(raw));
}

#else

// Built without libsecret: there is no store to reach, and nothing falls back to a file.
void SecretServiceStore::set(const std::string&, const std::string&, const std::string&) {
    throw CredentialStoreError(CredentialStoreError::Reason::unavailable, "built without Secret Service support");
}

std::optional<std::string> SecretServiceStore::get(const std::string&, const std::string&) {
    throw CredentialStoreError(CredentialStoreError::Reason::unavailable, "built without Secret Service support");
}

void SecretServiceStore::remove(const std::string&, const std::string&) {
    throw CredentialStoreError(CredentialStoreError::Reason::unavailable, "built without Secret Service support");
}

#endif

}  // namespace vt
