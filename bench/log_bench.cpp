/*
 * Times the logging macros with a filter installed before each loop and a sink that drops every
 * finished line: a record below the filter's level, a record that passes, and records checked
 * against a text pattern the filter carries.
 */
#include "base/logging.hpp"

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

using oskrel::log::Target;

/** Accepts each finished line and does nothing else, so only logging is timed. */
void discard(std::string_view line) { benchmark::DoNotOptimize(line.data()); }

// Parses the filter text and installs the result with discard as the sink; each benchmark calls it
// first, so no benchmark runs under the previous one's filter.
void install_filter(const char* filter) {
    oskrel::log::install(oskrel::log::parse_filter(filter).filter, false, discard);
}

void disabled_record(benchmark::State& state) {
    install_filter("info");
    int probes = 0;
    for (auto _ : state) {
        LOG_DEBUG(Target::relay, "Health/metrics probe from {} → {}", "127.0.0.1:40000", probes);
        benchmark::DoNotOptimize(probes);
    }
}
BENCHMARK(disabled_record);

void enabled_record(benchmark::State& state) {
    install_filter("info");
    int port = 50000;
    for (auto _ : state) {
        LOG_INFO(Target::signaling, "New connection from 192.0.2.7:{}", port);
        benchmark::DoNotOptimize(port);
    }
}
BENCHMARK(enabled_record);

void record_matching_pattern(benchmark::State& state) {
    install_filter("debug/Health");
    int port = 40000;
    for (auto _ : state) {
        LOG_DEBUG(Target::relay, "Health/metrics probe from 127.0.0.1:{} → /metrics", port);
        benchmark::DoNotOptimize(port);
    }
}
BENCHMARK(record_matching_pattern);

// Same info record as enabled_record, but its text lacks the word after the slash in the filter.
void record_rejected_by_pattern(benchmark::State& state) {
    install_filter("debug/Health");
    int port = 50000;
    for (auto _ : state) {
        LOG_INFO(Target::signaling, "New connection from 192.0.2.7:{}", port);
        benchmark::DoNotOptimize(port);
    }
}
BENCHMARK(record_rejected_by_pattern);

}  // namespace
