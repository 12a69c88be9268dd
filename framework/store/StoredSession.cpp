/*
 * Converts a session to JSON and back through the member list that fields() declares, refusing a
 * value that is no object.
 */
#include "framework/store/StoredSession.h"
#include "framework/api/records/RecordCodec.h"

namespace vt {

StoredSession StoredSession::fromJson(const json::Json& value) {
    json::expectObject(value, "session");
    return records::decodeFields<StoredSession>(value);
}

json::Json StoredSession::toJson() const { return records::encodeFields(*this); }

}  // namespace vt
