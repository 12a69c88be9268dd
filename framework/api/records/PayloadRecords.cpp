/*
 * Ties each endpoint record's fromJson and toJson to the walk over its fields() list in
 * RecordCodec.h, so keys, their order and their rules come from the record type. A new field
 * therefore needs only an entry in that list. The two request bodies only encode.
 */
#include "framework/api/records/PayloadRecords.h"

#include "framework/api/records/RecordCodec.h"

namespace vt::api {

using json::Json;

LinkStart LinkStart::fromJson(const Json& v) { return records::decodeFields<LinkStart>(v); }

Json LinkStart::toJson() const { return records::encodeFields(*this); }

LinkStatus LinkStatus::fromJson(const Json& v) { return records::decodeFields<LinkStatus>(v); }

Json LinkStatus::toJson() const { return records::encodeFields(*this); }

AuthStart AuthStart::fromJson(const Json& v) { return records::decodeFields<AuthStart>(v); }

Json AuthStart::toJson() const { return records::encodeFields(*this); }

AuthResult AuthResult::fromJson(const Json& v) { return records::decodeFields<AuthResult>(v); }

Json AuthResult::toJson() const { return records::encodeFields(*this); }

Me Me::fromJson(const Json& v) { return records::decodeFields<Me>(v); }

Json Me::toJson() const { return records::encodeFields(*this); }

// Must stay in step with decodeChangesPage, which promises the same result and the same
// DecodeError text. The list puts nodes first, so a bad node is reported before a missing cursor.
Changes Changes::fromJson(const Json& v) { return records::decodeFields<Changes>(v); }

Json Changes::toJson() const { return records::encodeFields(*this); }

PartURL PartURL::fromJson(const Json& v) { return records::decodeFields<PartURL>(v); }

Json PartURL::toJson() const { return records::encodeFields(*this); }

PartURLs PartURLs::fromJson(const Json& v) { return records::decodeFields<PartURLs>(v); }

Json PartURLs::toJson() const { return records::encodeFields(*this); }

ContentURL ContentURL::fromJson(const Json& v) { return records::decodeFields<ContentURL>(v); }

Json ContentURL::toJson() const { return records::encodeFields(*this); }

ErrorBody ErrorBody::fromJson(const Json& v) {
    // Every key is optional, so the kind of the body is checked first, under its own name.
    json::expectObject(v, "the error body");
    return records::decodeFields<ErrorBody>(v);
}

Json ErrorBody::toJson() const { return records::encodeFields(*this); }

// Plain integers need no toJson of their own: parts {3, 5} becomes {"parts": [3, 5]}.
Json PartNumbersBody::toJson() const { return records::encodeFields(*this); }

Json PartReportBody::toJson() const { return records::encodeFields(*this); }

// The argument is never read, so null or an array decodes as well as an object.
Empty Empty::fromJson(const json::Json&) { return {}; }

json::Json Empty::toJson() const { return json::Json::object(); }

}  // namespace vt::api
