/*
 * Converts between JSON scalars and the variant; kind() maps the variant's index to the tag
 * toJson() switches on, so the getter called matches the alternative held.
 */
#include "framework/api/records/AnyCodable.h"
#include "platform/json/Json.h"

namespace vt {

AnyCodable::Kind AnyCodable::kind() const {
    switch (value_.index()) {
        // These numbers follow the order of the alternatives in Value; reordering them there
        // requires changing these cases.
        case 1: return Kind::s;
        case 2: return Kind::i;
        case 3: return Kind::b;
        default: return Kind::n;
    }
}

AnyCodable AnyCodable::fromJson(const json::Json& value) {
    if (value.is_boolean()) return b(value.get<bool>());
    if (value.is_number()) {
        try {
            // A fraction such as 1.5 makes asInt throw, and the catch turns it into n.
            return i(json::asInt(value, "the value"));
        } catch (const json::DecodeError&) {
            return n();
        }
    }
    if (value.is_string()) return s(value.get<std::string>());
    return n();
}

json::Json AnyCodable::toJson() const {
    switch (kind()) {
        case Kind::s: return text();
        case Kind::i: return integer();
        case Kind::b: return flag();
        case Kind::n: break;
    }
    return nullptr;
}

json::Json toJson(const AnyCodableMap& body) {
    json::Json o = json::Json::object();
    for (const auto& [key, value] : body) o[key] = value.toJson();
    return o;
}

}  // namespace vt
