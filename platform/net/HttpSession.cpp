/*
 * Implements header access for requests and responses, the two preset configurations and the plain
 * accessors of HttpSession. Both header() methods share one linear, case-insensitive search, and
 * the session's accessors read state held in its Impl.
 */
#include "platform/net/HttpSession.h"

#include "platform/base/Ascii.h"
#include "platform/net/HttpSessionInternal.h"

namespace vt::net {

namespace {

// Returns a copy of the first match, so an empty value differs from an absent header, which gives
// nullopt.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace

void HttpRequest::setHeader(std::string name, std::string value) {
    // Only the first match is replaced, and its name keeps its spelling: setting "accept" over
    // "Accept" changes just the value.
    for (auto& [key, existing] : headers) {
        if (equalsIgnoringCase(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpRequest::header(std::string_view name) const { return findHeader(headers, name); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

SessionConfiguration SessionConfiguration::service() {
    SessionConfiguration c;
    c.requestTimeout = std::chrono::seconds(60);
    c.resourceTimeout = std::chrono::seconds(3600);
    c.maxConnectionsPerHost = 6;
    c.allowsAuthorization = true;
    return c;
}

// The response size limit is not set here, so the default of 64 MiB applies, as in service().
SessionConfiguration SessionConfiguration::storage() {
    SessionConfiguration c;
    c.requestTimeout = std::chrono::seconds(30);
    c.resourceTimeout = std::chrono::seconds(1800);
    c.maxConnectionsPerHost = 16;
    c.allowsAuthorization = false;
    return c;
}

HttpSession::HttpSession(SessionConfiguration configuration) : impl_(std::make_unique<Impl>(std::move(configuration))) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the public header
// only declares.
HttpSession::~HttpSession() = default;

const SessionConfiguration& HttpSession::configuration() const noexcept { return impl_->configuration; }

std::uint64_t HttpSession::connectionsOpened() const { return impl_->connections.load(); }

std::size_t HttpSession::waitingForConnection() const {
    // Unlike the atomic connection counter, waiting is a plain integer that acquire() changes
    // under this mutex.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->waiting;
}

}  // namespace vt::net
