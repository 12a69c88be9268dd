/*
 * Routes every log record to one process-wide sink, or to stderr while none is set. The level
 * methods funnel into write(), which copies the sink pointer under a mutex and calls the sink
 * after unlocking. LogCapture installs a sink that appends to a state block both share, which
 * records() and text() then read.
 */
#include "platform/log/Log.h"

#include <cstdio>
#include <memory>

namespace vt {
namespace {

// Never destroyed: detached workers may still log while the process exits.
std::mutex& sinkMutex() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<LogSink>& sinkSlot() {
    static auto* sink = new std::shared_ptr<LogSink>();
    return *sink;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::info: return "info";
        case LogLevel::standard: return "default";
        case LogLevel::error: return "error";
    }
    return "default";
}

// A "lost" error from subsystem "net", category "http" prints as "[net:http] error: lost"; %s
// stops at the first null byte in a message.
void writeStderr(const LogRecord& r) {
    std::fprintf(stderr, "[%s:%s] %s: %s\n", r.subsystem.c_str(), r.category.c_str(), levelName(r.level),
                 r.message.c_str());
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::info(std::string_view message) const { write(LogLevel::info, message); }
void Logger::log(std::string_view message) const { write(LogLevel::standard, message); }
void Logger::error(std::string_view message) const { write(LogLevel::error, message); }

void Logger::write(LogLevel level, std::string_view message) const {
    LogRecord record{subsystem_, category_, level, std::string(message)};
    // This copy keeps the sink alive through the call, so a sink replaced meanwhile may still
    // receive this record after setSink() has returned.
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        sink = sinkSlot();
    }
    // The sink runs outside the lock so it may log or swap sinks itself.
    if (sink && *sink) {
        (*sink)(record);
    } else {
        writeStderr(record);
    }
}

void Logger::setSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    // An empty function is stored as a null pointer, which sends write() back to stderr.
    sinkSlot() = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    Logger::setSink([state = state_](const LogRecord& r) {
        // write() calls sinks without its own lock, so threads can arrive here together.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->records.push_back(r);
    });
}

LogCapture::~LogCapture() { Logger::setSink(nullptr); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
}

// Each message ends with a newline, the last included: "a" and "b" give "a\nb\n", no records an
// empty string.
std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::string out;
    for (const auto& r : state_->records) {
        out += r.message;
        out += '\n';
    }
    return out;
}

}  // namespace vt
