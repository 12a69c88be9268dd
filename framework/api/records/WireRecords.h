#pragma once

// The wire records with the helpers that decode and encode lists of them.

#include <string_view>
#include <vector>

#include "framework/api/records/WireRecordTypes.h"
#include "platform/json/Json.h"

namespace vt::records {

// Decodes every element of a JSON array with T::fromJson; one bad element fails the whole list.
template <typename T>
std::vector<T> decodeArray(const json::Json& array, std::string_view what) {
    json::expectArray(array, what);
    std::vector<T> out;
    out.reserve(array.size());
    for (const auto& element : array) out.push_back(T::fromJson(element));
    return out;
}

template <typename T>
json::Json encodeArray(const std::vector<T>& values) {
    json::Json out = json::Json::array();
    for (const auto& v : values) out.push_back(v.toJson());
    return out;
}

// A list answer: an object whose one required key holds the list. A bare array fails, an
// empty array is an empty list.
template <typename T>
std::vector<T> decodeListAnswer(const json::Json& value, std::string_view key) {
    return decodeArray<T>(json::requireArray(value, key), key);
}

}  // namespace vt::records
