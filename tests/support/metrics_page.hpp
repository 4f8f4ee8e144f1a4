#pragma once
// Checks a whole /metrics response whose tail (process figures) changes
// from scrape to scrape.

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace oskrel::test {

/** The families after the relay's own, in page order, with their types. */
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> APPENDED_FAMILIES{{
    {"process_cpu_seconds_total", "counter"},
    {"process_max_fds", "gauge"},
    {"process_open_fds", "gauge"},
    {"process_resident_memory_bytes", "gauge"},
    {"process_start_time_seconds", "gauge"},
    {"process_virtual_memory_bytes", "gauge"},
    {"relay_open_connections", "gauge"},
    {"relay_build_info", "gauge"},
}};

/**
 * Whether `response` is the complete metrics response: the exact head for
 * its body's length, the body starting with exactly `relay_text` (the
 * relay's own families), then each appended family with its HELP line, its
 * TYPE line and one sample with a plain decimal value, and nothing else.
 */
inline testing::AssertionResult is_metrics_response(const std::string& response, const std::string& relay_text) {
    const auto body_at = response.find("\r\n\r\n");
    if (body_at == std::string::npos) return testing::AssertionFailure() << "no head end in " << response;
    const std::string body = response.substr(body_at + 4);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (response.substr(0, body_at + 4) != head) return testing::AssertionFailure() << "head differs: " << response;
    if (!body.starts_with(relay_text))
        return testing::AssertionFailure() << "the relay's families differ:\n" << body << "\nexpected first:\n" << relay_text;
    std::string_view rest = std::string_view(body).substr(relay_text.size());
    const auto next_line = [&rest]() {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        return line;
    };
    for (const auto& [name, type] : APPENDED_FAMILIES) {
        const std::string_view help = next_line();
        const std::string_view type_line = next_line();
        const std::string_view sample = next_line();
        if (!help.starts_with("# HELP " + std::string(name) + " ") || type_line != "# TYPE " + std::string(name) + " " + std::string(type))
            return testing::AssertionFailure() << "family " << name << " missing or out of order:\n" << body;
        if (!sample.starts_with(name) || sample.size() <= name.size() ||
            (sample[name.size()] != ' ' && sample[name.size()] != '{'))
            return testing::AssertionFailure() << "no sample of " << name << ":\n" << body;
        const std::string_view value = sample.substr(sample.rfind(' ') + 1);
        double parsed = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (ec != std::errc{} || end != value.data() + value.size() || value.starts_with('-'))
            return testing::AssertionFailure() << "value of " << name << " is not a plain number: " << sample;
    }
    if (!rest.empty()) return testing::AssertionFailure() << "unexpected text after the last family: " << rest;
    return testing::AssertionSuccess();
}

}  // namespace oskrel::test
