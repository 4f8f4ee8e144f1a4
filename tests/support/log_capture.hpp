#pragma once
// Captures the relay's log lines in a test, thread-safely.

#include "base/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace oskrel::test {

/** One record as the operator would read it. */
struct LogRecord {
    std::string level;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

inline void PrintTo(const LogRecord& r, std::ostream* os) { *os << r.level << " \"" << r.message << "\""; }
inline LogRecord warn(std::string message) { return {"WARN", std::move(message)}; }
inline LogRecord info(std::string message) { return {"INFO", std::move(message)}; }
inline LogRecord debug(std::string message) { return {"DEBUG", std::move(message)}; }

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
    void clear() {
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }

    /**
     * The records so far, parsed from "[<time> <LEVEL> <target>] <message>\n".
     * A record of another target than `target` fails the test.
     */
    std::vector<LogRecord> records(log::Target target) const {
        std::vector<LogRecord> out;
        for (std::string_view line : lines()) {
            const auto close = line.find("] ");
            EXPECT_NE(close, std::string_view::npos) << line;
            EXPECT_TRUE(line.ends_with('\n')) << line;
            if (close == std::string_view::npos || !line.ends_with('\n')) continue;
            std::string_view head = line.substr(0, close);
            EXPECT_EQ(head.substr(head.rfind(' ') + 1), log::target_name(target)) << line;
            head = head.substr(0, head.rfind(' '));
            while (head.ends_with(' ')) head.remove_suffix(1);
            std::string_view message = line.substr(close + 2);
            message.remove_suffix(1);
            out.push_back({std::string(head.substr(head.rfind(' ') + 1)), std::string(message)});
        }
        return out;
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

    /** Waits (bounded) until a line containing `part` has been logged. */
    bool wait_for_part(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto seen = [&] {
            for (const auto& line : lines())
                if (line.find(part) != std::string::npos) return true;
            return false;
        };
        while (!seen()) {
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
