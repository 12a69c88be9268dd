#pragma once

// The client's generic JSON call, kept out of APIClient.h so that the headers including the client
// need only the forward JSON header.

#include <type_traits>

#include "framework/api/APIClient.h"
#include "framework/api/records/PayloadRecords.h"
#include "framework/api/records/WireRecords.h"
#include "platform/json/Json.h"

namespace vt {

template <typename T>
T APIClient::json(std::string_view method, std::string_view path, const Query& query, const std::optional<json::Json>& body) const {
    const net::HttpResponse response = sendJson(method, path, query, body);
    if constexpr (std::is_same_v<T, Empty>) {
        return Empty{};
    } else {
        return T::fromJson(json::parse(response.body));
    }
}

}  // namespace vt
