#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/json/JsonFwd.h"

namespace vt::json {

// Writers that leave an absent optional out.
template <typename T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

}  // namespace vt::json
