#pragma once

// The JSON type, its errors and the strict readers, declared over nlohmann's forward header:
// enough for headers that only pass documents around. Code that builds or reads documents
// includes Json.h, which brings the whole library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Error.h"

namespace vt::json {

// nlohmann's default object keeps its keys in a std::map, so every dump is key-sorted.
using Json = nlohmann::json;

// A document that is not JSON, or a field missing, null where required, or of another kind.
class DecodeError : public Error {
public:
    explicit DecodeError(std::string message) : Error(std::move(message)) {}
};

// Every parse is bounded, so that a hostile document costs at most a small multiple of its size:
// nesting deeper than maxDepth, or a tree estimated at more than minimumBudget + budgetPerByte
// bytes per byte of text (about what a dense array of empty strings or containers would take),
// fails as a malformed document.
inline constexpr std::size_t maxDepth = 64;
inline constexpr std::size_t minimumBudget = 64 * 1024;
inline constexpr std::size_t budgetPerByte = 16;

// Parses text within the bounds above; anything but one well-formed JSON value throws DecodeError.
Json parse(std::string_view text);

// Strict field readers: the object must be an object; a required field that is missing,
// null or of another kind throws; an optional one may be missing or null.
// Integers are signed 64-bit: out-of-range and fractional numbers throw.
const Json& requireField(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::int64_t requireInt(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
double requireDouble(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);
// Missing or null gives nullptr.
const Json* optionalArray(const Json& object, std::string_view key);
const Json* optionalObject(const Json& object, std::string_view key);

// Value readers, for array elements and top-level values.
std::string asString(const Json& value, std::string_view what);
std::int64_t asInt(const Json& value, std::string_view what);
bool asBool(const Json& value, std::string_view what);
double asDouble(const Json& value, std::string_view what);
void expectObject(const Json& value, std::string_view what);
void expectArray(const Json& value, std::string_view what);

// Pretty-printed with sorted keys, as JSON files are written.
std::string prettyText(const Json& value);
// Compact, for request bodies.
std::string compactText(const Json& value);

}  // namespace vt::json
