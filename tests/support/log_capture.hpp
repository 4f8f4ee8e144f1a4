#pragma once
// Captures the relay's log lines in a test, thread-safely.

#include "main/logging.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oskrel::test {

/** Installs a capturing sink for its lifetime (filter "debug", no colour). */
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "debug") {
        log::install(log::parse_filter(filter).filter, false, [this](std::string_view line) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { log::install(log::parse_filter("info").filter, false); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    /** Lines whose text after "] " equals `message`. */
    std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            const auto at = line.find("] ");
            if (at != std::string::npos && std::string_view(line).substr(at + 2) == std::string(message) + "\n") ++n;
        }
        return n;
    }
    /** Waits (bounded) until a line with exactly `message` has been logged. */
    bool wait_for(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(message) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace oskrel::test
