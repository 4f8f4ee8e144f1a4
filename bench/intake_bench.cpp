// The cost of taking in one upgrade request, and of one metrics scrape.

#include "base/metrics.hpp"
#include "signaling/client_ip.hpp"
#include "websocket/handshake.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using oskrel::ws::ServerHandshake;

// What a browser sends, proxy headers included.
constexpr std::string_view REQUEST =
    "GET /ws HTTP/1.1\r\n"
    "Host: relay.example.net\r\n"
    "Connection: Upgrade\r\n"
    "Upgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: https://app.example.net\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "X-Real-IP: 203.0.113.7\r\n"
    "X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n\r\n";

// Each iteration builds a fresh ServerHandshake, feeds it the whole request in one span, takes its
// response bytes, and resolves the client IP from a loopback peer plus both proxy headers, so the
// figure covers everything one upgrade costs before any frame.
void BM_UpgradeIntake(benchmark::State& state) {
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(REQUEST.data()), REQUEST.size());
    for (auto _ : state) {
        ServerHandshake handshake;
        benchmark::DoNotOptimize(handshake.feed(bytes));
        benchmark::DoNotOptimize(handshake.response().data());
        benchmark::DoNotOptimize(oskrel::signaling::resolve_client_ip(
            loopback, {handshake.x_real_ip(), handshake.x_forwarded_for()}));
    }
}
BENCHMARK(BM_UpgradeIntake);

// The forwarded-bytes counter is set once before timing, so the rendered output holds a non-zero
// value.
void BM_RenderMetrics(benchmark::State& state) {
    oskrel::MetricsRegistry metrics;
    metrics.relay_bytes_forwarded_total.add(123456789);
    // state.range(0) copies of one eight-character string; Arg(0) against Arg(1000) shows what a
    // thousand listed prefixes add to one scrape.
    std::vector<std::string> prefixes(static_cast<std::size_t>(state.range(0)), "abcdefgh");
    for (auto _ : state) benchmark::DoNotOptimize(oskrel::render_metrics(metrics, prefixes.size(), 10, prefixes));
}
BENCHMARK(BM_RenderMetrics)->Arg(0)->Arg(1000);

void BM_CounterAdd(benchmark::State& state) {
    // Static, so under Threads(2) both threads add to the same counter and the figure includes
    // their contention.
    static oskrel::MetricsRegistry metrics;
    for (auto _ : state) metrics.relay_bytes_forwarded_total.add(100);
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(2);

}  // namespace
