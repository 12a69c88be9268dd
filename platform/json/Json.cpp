/*
 * Turns JSON text into a tree within a parse budget, and reads typed values back out of such a
 * tree. Parsing passes nlohmann's SAX events through a builder that charges the budget before the
 * tree grows. The readers are layered: lookup finds a member, the as and expect functions check
 * its type, and the require and optional functions join the two steps. Text or values of the wrong
 * shape end in DecodeError, and the readers' messages name the field without quoting its value.
 */
#include "platform/json/Json.h"

#include "platform/json/ParseBudget.h"

#include <cmath>
#include <limits>

namespace vt::json {
namespace {

std::string fieldName(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Builds the one message form of the readers: the key "id" with "is missing" gives: The data
// couldn't be read: "id" is missing. Being [[noreturn]], it can end a function such as asInt that
// has no value left to return.
[[noreturn]] void fail(std::string_view what, std::string_view problem) {
    throw DecodeError("The data couldn't be read: " + std::string(what) + " " + std::string(problem) + ".");
}

// A null member counts as absent: {"a":null} and {} both give nullptr for "a". Anything but an
// object throws, so the optional readers also fail on an array or a number. The pointer leads into
// `object` and is good only while that member stays in place.
const Json* lookup(const Json& object, std::string_view key) {
    if (!object.is_object()) fail("the value", "is not an object");
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

namespace {

// Builds the tree as nlohmann's own parser does, within the parse budget.
class BoundedBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // The true lets the DOM parser throw on malformed text. `root` is filled in place, so it must
    // outlive the builder.
    BoundedBuilder(Json& root, std::size_t textSize) : dom_(root, true), budget_(textSize) {}

    bool null() {
        budget_.value();
        return dom_.null();
    }
    bool boolean(bool v) {
        budget_.value();
        return dom_.boolean(v);
    }
    bool number_integer(Json::number_integer_t v) {
        budget_.value();
        return dom_.number_integer(v);
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        budget_.value();
        return dom_.number_unsigned(v);
    }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        budget_.value();
        return dom_.number_float(v, s);
    }
    bool string(Json::string_t& v) {
        // Text is charged by its length, so one huge string counts for more than a short one.
        budget_.string(v.size());
        return dom_.string(v);
    }
    bool binary(Json::binary_t& v) {
        budget_.string(v.size());
        return dom_.binary(v);
    }
    bool key(Json::string_t& v) {
        budget_.key(v.size());
        return dom_.key(v);
    }
    bool start_object(std::size_t n) {
        // Each enter is matched by a leave when the container ends, which lets the budget follow
        // the nesting depth.
        budget_.enter();
        return dom_.start_object(n);
    }
    bool start_array(std::size_t n) {
        budget_.enter();
        return dom_.start_array(n);
    }
    bool end_object() {
        budget_.leave();
        return dom_.end_object();
    }
    bool end_array() {
        budget_.leave();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        // Throws the parser's exception, which parse() catches and turns into DecodeError.
        return dom_.parse_error(position, token, ex);
    }

private:
    Dom dom_;
    detail::ParseBudget budget_;
};

}  // namespace

Json parse(std::string_view text) {
    try {
        // Local to the attempt, so a tree left half built by a failure is dropped and never
        // reaches the caller.
        Json result;
        BoundedBuilder builder(result, text.size());
        // sax_parse is strict by default: text after the first value, as in "{} 1", is an error
        // too.
        if (Json::sax_parse(text.begin(), text.end(), &builder)) return result;
    } catch (const Json::exception&) {
        // malformed: the one decoding failure below
    } catch (const detail::OutOfBounds&) {
        // beyond the parse budget: the same failure
    }
    throw DecodeError("The data couldn't be read because it isn't in the correct format.");
}

// The result refers into `object`, so don't call this on a temporary and keep the reference.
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
    // is_number_integer() also holds for unsigned values, so the second test keeps those for the
    // range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // 9223372036854775807 still passes; 9223372036854775808 would not fit the signed result
        // and is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(what, "is out of range");
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Integral values written with a fraction or exponent are accepted while exact; integer
        // literals past the 64-bit range arrive here as doubles too, so anything beyond 2^53 is refused.
        if (!std::isfinite(d) || std::trunc(d) != d) fail(what, "is not an integer");
        // 1e3 gives 1000, while 1e16 is refused although it is integral. The bounds also keep the
        // cast below defined, as converting a double outside the target's range is not.
        if (d < -9007199254740992.0 || d > 9007199254740992.0) fail(what, "is out of range");
        return static_cast<std::int64_t>(d);
    }
    fail(what, "is not a number");
}

// No conversion takes place: 0, 1 and "true" are all refused.
bool asBool(const Json& value, std::string_view what) {
    if (!value.is_boolean()) fail(what, "is not a Boolean");
    return value.get<bool>();
}

// Takes integers as well as fractions; an integer beyond 2^53 may be rounded to the nearest
// double.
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

// Only absence or null gives nullopt. A value of the wrong type still throws, so {"a":5} is an
// error here and not a missing text.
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

// nullptr means absent or null; an empty array gives a valid pointer, so callers can tell the two
// apart.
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

// Indents by two spaces and leaves non-ASCII characters unescaped. The strict handler throws
// nlohmann's type_error, not DecodeError, when a string is not valid UTF-8.
std::string prettyText(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::strict); }

// The indent of -1 puts everything on one line; invalid UTF-8 throws as in prettyText.
std::string compactText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

}  // namespace vt::json
