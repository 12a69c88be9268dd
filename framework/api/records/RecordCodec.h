/*
 * Decoding wraps the JSON object in a TreeSource, which decodeWith calls once per entry of the
 * record's fields(); overload resolution on the member's type picks the reader. Encoding walks the
 * same list through put, which chooses by type at compile time. Nested records recurse through
 * their own fromJson and toJson. The first reader to throw ends decoding, so no half-filled record
 * is returned.
 */
#pragma once

// The JSON side of the field lists of RecordFields.h: a record's whole encoding and strict
// decoding from its one list. For source files only; headers keep to JsonFwd.h.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/api/records/RecordFields.h"
#include "framework/api/records/WireRecords.h"
#include "platform/json/Json.h"

namespace vt::records {

namespace detail {

// False for strings, numbers and optionals, which have no fromJson, so the templated readers below
// don't compete with the plain ones.
template <typename T>
concept Decodable = requires(const json::Json& value) {
    { T::fromJson(value) } -> std::same_as<T>;
};

template <typename T>
concept Encodable = requires(const T& value) {
    { value.toJson() } -> std::same_as<json::Json>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsRecordList : std::false_type {};
// Matches only lists whose elements have toJson; std::vector<std::int64_t> stays false and is
// assigned directly in put.
template <Encodable T>
struct IsRecordList<std::vector<T>> : std::true_type {};

inline std::string quoted(const char* key) { return "\"" + std::string(key) + "\""; }

// The strict readers of platform/json, chosen by the member's type.
struct TreeSource {
    // Held by reference, so the object must outlive the source.
    const json::Json& object;

    void operator()(std::size_t, const char* key, std::string& out) const { out = json::requireString(object, key); }
    void operator()(std::size_t, const char* key, std::optional<std::string>& out) const {
        out = json::optionalString(object, key);
    }
    void operator()(std::size_t, const char* key, std::int64_t& out) const { out = json::requireInt(object, key); }
    void operator()(std::size_t, const char* key, std::optional<std::int64_t>& out) const {
        out = json::optionalInt(object, key);
    }
    void operator()(std::size_t, const char* key, bool& out) const { out = json::requireBool(object, key); }
    void operator()(std::size_t, const char* key, std::optional<bool>& out) const { out = json::optionalBool(object, key); }
    void operator()(std::size_t, const char* key, double& out) const { out = json::requireDouble(object, key); }
    void operator()(std::size_t, const char* key, std::optional<double>& out) const {
        out = json::optionalDouble(object, key);
    }
    template <Decodable T>
    void operator()(std::size_t, const char* key, T& out) const {
        out = T::fromJson(json::requireObject(object, key));
    }
    template <Decodable T>
    void operator()(std::size_t, const char* key, std::optional<T>& out) const {
        // A null pointer means there is no value to decode, and the member stays empty as
        // decodeWith created it.
        if (const json::Json* value = json::optionalObject(object, key)) out = T::fromJson(*value);
    }
    template <Decodable T>
    void operator()(std::size_t, const char* key, std::vector<T>& out) const {
        out = decodeArray<T>(json::requireArray(object, key), quoted(key));
    }
    template <Decodable T>
    void operator()(std::size_t, const char* key, std::optional<std::vector<T>>& out) const {
        // A missing list stays std::nullopt, while an empty array gives a present, empty list.
        if (const json::Json* value = json::optionalArray(object, key)) out = decodeArray<T>(*value, quoted(key));
    }
};

template <typename T>
void put(json::Json& object, const char* key, const T& value) {
    if constexpr (IsOptional<T>::value) {
        // Calls put again with the inner type, so an optional list of UploadPart ends up in the
        // encodeArray branch.
        if (value) put(object, key, *value);
    } else if constexpr (Encodable<T>) {
        object[key] = value.toJson();
    } else if constexpr (IsRecordList<T>::value) {
        object[key] = encodeArray(value);
    } else {
        object[key] = value;
    }
}

}  // namespace detail

// Every field by its rule; keys the list does not name are ignored.
template <typename Record>
Record decodeFields(const json::Json& object) {
    return decodeWith<Record>(detail::TreeSource{object});
}

// An object of every field, an absent optional left out.
template <typename Record>
json::Json encodeFields(const Record& record) {
    // Starts as an object so that a record whose optionals are all absent still encodes as {}.
    json::Json object = json::Json::object();
    forEachField(Record::fields(), [&](const auto& field) { detail::put(object, field.key, record.*(field.member)); });
    return object;
}

}  // namespace vt::records
