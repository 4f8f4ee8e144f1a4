// Per-read cost of the frame-size check, and the cost of one metrics scrape.

#include "base/metrics.hpp"
#include "websocket/frame_limit.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using oskrel::ws::FrameScanner;

// A stream of masked binary frames of the given payload size, as a client sends them.
std::vector<std::uint8_t> frames(std::size_t payload, std::size_t count) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(0x82);
        if (payload < 126) {
            out.push_back(static_cast<std::uint8_t>(0x80 | payload));
        } else {
            out.push_back(0x80 | 126);
            out.push_back(static_cast<std::uint8_t>(payload >> 8));
            out.push_back(static_cast<std::uint8_t>(payload));
        }
        out.insert(out.end(), {1, 2, 3, 4});
        out.insert(out.end(), payload, 0x5A);
    }
    return out;
}

void BM_FrameScanner(benchmark::State& state) {
    const auto bytes = frames(static_cast<std::size_t>(state.range(0)), 64);
    for (auto _ : state) {
        FrameScanner scanner;
        // Reads arrive in chunks of up to 4 KiB, like socket reads into Beast's buffer.
        for (std::size_t i = 0; i < bytes.size(); i += 4096)
            benchmark::DoNotOptimize(scanner.feed(bytes.data() + i, std::min<std::size_t>(4096, bytes.size() - i)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FrameScanner)->Arg(64)->Arg(200)->Arg(4096)->Arg(60000);

void BM_RenderMetrics(benchmark::State& state) {
    oskrel::MetricsRegistry metrics;
    metrics.relay_bytes_forwarded_total.add(123456789);
    std::vector<std::string> prefixes(static_cast<std::size_t>(state.range(0)), "abcdefgh");
    for (auto _ : state) benchmark::DoNotOptimize(oskrel::render_metrics(metrics, prefixes.size(), 10, prefixes));
}
BENCHMARK(BM_RenderMetrics)->Arg(0)->Arg(1000);

void BM_CounterAdd(benchmark::State& state) {
    static oskrel::MetricsRegistry metrics;
    for (auto _ : state) metrics.relay_bytes_forwarded_total.add(100);
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(2);

}  // namespace
