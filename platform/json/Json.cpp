#include "platform/json/Json.h"

#include <cmath>
#include <limits>

namespace vt::json {
namespace {

std::string fieldName(std::string_view key) { return "\"" + std::string(key) + "\""; }

[[noreturn]] void fail(std::string_view what, std::string_view problem) {
    throw DecodeError("The data couldn't be read: " + std::string(what) + " " + std::string(problem) + ".");
}

const Json* lookup(const Json& object, std::string_view key) {
    if (!object.is_object()) fail("the value", "is not an object");
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
        throw DecodeError("The data couldn't be read because it isn't in the correct format.");
    }
}

const Json& requireField(const Json& object, std::string_view key) {
    const Json* v = lookup(object, key);
    if (!v) fail(fieldName(key), "is missing");
    return *v;
}

std::string asString(const Json& value, std::string_view what) {
    if (!value.is_string()) fail(what, "is not a string");
    return value.get<std::string>();
}

std::int64_t asInt(const Json& value, std::string_view what) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(what, "is out of range");
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Integral values written with a fraction or exponent are accepted while exact; integer
        // literals past the 64-bit range arrive here as doubles too, so anything beyond 2^53 is refused.
        if (!std::isfinite(d) || std::trunc(d) != d) fail(what, "is not an integer");
        if (d < -9007199254740992.0 || d > 9007199254740992.0) fail(what, "is out of range");
        return static_cast<std::int64_t>(d);
    }
    fail(what, "is not a number");
}

bool asBool(const Json& value, std::string_view what) {
    if (!value.is_boolean()) fail(what, "is not a Boolean");
    return value.get<bool>();
}

double asDouble(const Json& value, std::string_view what) {
    if (!value.is_number()) fail(what, "is not a number");
    return value.get<double>();
}

void expectObject(const Json& value, std::string_view what) {
    if (!value.is_object()) fail(what, "is not an object");
}

void expectArray(const Json& value, std::string_view what) {
    if (!value.is_array()) fail(what, "is not an array");
}

std::string requireString(const Json& object, std::string_view key) {
    return asString(requireField(object, key), fieldName(key));
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const Json* v = lookup(object, key);
    if (!v) return std::nullopt;
    return asString(*v, fieldName(key));
}

std::int64_t requireInt(const Json& object, std::string_view key) {
    return asInt(requireField(object, key), fieldName(key));
}

std::optional<std::int64_t> optionalInt(const Json& object, std::string_view key) {
    const Json* v = lookup(object, key);
    if (!v) return std::nullopt;
    return asInt(*v, fieldName(key));
}

bool requireBool(const Json& object, std::string_view key) {
    return asBool(requireField(object, key), fieldName(key));
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    const Json* v = lookup(object, key);
    if (!v) return std::nullopt;
    return asBool(*v, fieldName(key));
}

double requireDouble(const Json& object, std::string_view key) {
    return asDouble(requireField(object, key), fieldName(key));
}

std::optional<double> optionalDouble(const Json& object, std::string_view key) {
    const Json* v = lookup(object, key);
    if (!v) return std::nullopt;
    return asDouble(*v, fieldName(key));
}

const Json& requireObject(const Json& object, std::string_view key) {
    const Json& v = requireField(object, key);
    expectObject(v, fieldName(key));
    return v;
}

const Json& requireArray(const Json& object, std::string_view key) {
    const Json& v = requireField(object, key);
    expectArray(v, fieldName(key));
    return v;
}

const Json* optionalArray(const Json& object, std::string_view key) {
    const Json* v = lookup(object, key);
    if (v) expectArray(*v, fieldName(key));
    return v;
}

const Json* optionalObject(const Json& object, std::string_view key) {
    const Json* v = lookup(object, key);
    if (v) expectObject(*v, fieldName(key));
    return v;
}

std::string prettyText(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::strict); }

std::string compactText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

}  // namespace vt::json
