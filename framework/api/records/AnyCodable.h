#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "platform/json/JsonFwd.h"

namespace vt {

// One JSON scalar: the value type of request bodies that mix texts, integers and flags.
class AnyCodable {
public:
    enum class Kind { s, i, b, n };

    AnyCodable() = default;  // n
    static AnyCodable s(std::string text) { return AnyCodable(Value(std::move(text))); }
    static AnyCodable i(std::int64_t number) { return AnyCodable(Value(number)); }
    static AnyCodable b(bool flag) { return AnyCodable(Value(flag)); }
    static AnyCodable n() { return AnyCodable(); }

    Kind kind() const;
    // The payload; std::bad_variant_access when the case differs.
    const std::string& text() const { return std::get<std::string>(value_); }
    std::int64_t integer() const { return std::get<std::int64_t>(value_); }
    bool flag() const { return std::get<bool>(value_); }

    // A flag first, then a whole signed 64-bit number, then a string; anything else (null, a
    // fraction, a number out of range, an array, an object) is n. Never fails.
    static AnyCodable fromJson(const json::Json& value);
    // One JSON value: string, integer, true/false or null.
    json::Json toJson() const;

    bool operator==(const AnyCodable&) const = default;

private:
    using Value = std::variant<std::monostate, std::string, std::int64_t, bool>;
    explicit AnyCodable(Value v) : value_(std::move(v)) {}
    Value value_;
};

// A request body built as a map from key to scalar; keys come out sorted.
using AnyCodableMap = std::map<std::string, AnyCodable>;
json::Json toJson(const AnyCodableMap& body);

}  // namespace vt
