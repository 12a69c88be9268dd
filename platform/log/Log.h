#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

enum class LogLevel { info, standard, error };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// A logger with a subsystem and category; one string per message.
class Logger {
public:
    Logger(std::string subsystem, std::string category);
    void info(std::string_view message) const;
    void log(std::string_view message) const;  // the default level
    void error(std::string_view message) const;
    void write(LogLevel level, std::string_view message) const;

    // Replaces the process-wide sink; an empty sink restores the stderr one.
    static void setSink(LogSink sink);

private:
    std::string subsystem_;
    std::string category_;
};

// Captures every record while alive (tests); restores the previous sink on destruction.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Every captured message joined by newlines, for "never contains" checks.
    std::string text() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<LogRecord> records;
    };
    // Shared with the sink so a record logged while the capture ends never touches freed memory.
    std::shared_ptr<State> state_;
};

}  // namespace vt
