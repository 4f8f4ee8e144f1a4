/*
 * Times the signaling side's per-frame parsing and per-connection checks: classify_relay_text on a
 * small ICE frame and a 4 KiB offer, classify_handshake on a register message, and
 * RateLimiter::check for a refused client, a client admitted on each call, and 65 536 clients
 * taken in turn. The limiter benchmarks that control time hand the limiter a clock that reads a
 * shared time point, which the loop moves itself.
 */
#include "signaling/messages.hpp"
#include "signaling/rate_limiter.hpp"

#include "base/logging.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace signaling = oskrel::signaling;
using namespace std::chrono_literals;

/** An ICE candidate as browsers send it, about 200 bytes. */
const std::string ICE_FRAME =
    R"({"type":"p2p_ice","candidate":"candidate:842163049 1 udp 1677729535 203.0.113.45 )"
    R"(61234 typ srflx raddr 192.168.1.20 rport 61234 generation 0 ufrag EsAw network-cost )"
    R"(999","sdpMid":"0","sdpMLineIndex":0})";

/** A 4 KiB SDP offer; its line ends are JSON escapes, which the parser decodes piecewise. */
std::string offer_frame() {
    const std::string head = R"({"type":"p2p_offer","sdp":")";
    const std::string tail = R"("})";
    const std::string line = R"(a=candidate:1 1 udp 2122260223 192.168.1.20 54400 typ host\r\n)";
    std::string body = R"(v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n)";
    // Appends whole candidate lines while the frame stays within 4096 bytes, then pads with 'x' so
    // that head + body + tail comes to exactly 4096.
    while (head.size() + body.size() + line.size() + tail.size() <= 4096)
        body += line;
    body.append(4096 - head.size() - body.size() - tail.size(), 'x');
    return head + body + tail;
}

void relay_text_ice(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(signaling::classify_relay_text(ICE_FRAME));
    // Iterations times frame size, so the report gives a parsing rate in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ICE_FRAME.size()));
    state.SetLabel(std::to_string(ICE_FRAME.size()) + " bytes");
}
BENCHMARK(relay_text_ice);

void relay_text_offer_4k(benchmark::State& state) {
    const std::string frame = offer_frame();
    for (auto _ : state)
        benchmark::DoNotOptimize(signaling::classify_relay_text(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.SetLabel(std::to_string(frame.size()) + " bytes");
}
BENCHMARK(relay_text_offer_4k);

void handshake(benchmark::State& state) {
    oskrel::log::Filter filter;
    // An info-level rule with no target; with the sink below, any record at info or above is
    // formatted and then dropped.
    filter.add({std::nullopt, oskrel::log::Level::info});
    oskrel::log::install(filter, false, [](std::string_view line) {
        benchmark::DoNotOptimize(line.data());
    });
    const std::string text =
        R"({"type":"register","token":"3f9c2a7e-51d4-4b8e-9a61-0c7d2e4f8b13"})";
    for (auto _ : state)
        benchmark::DoNotOptimize(signaling::classify_handshake(text, "192.0.2.7:50000"));
}
BENCHMARK(handshake);

/** A clock the benchmark moves by hand. */
signaling::RateLimiter::NowFn stepping_clock(
    std::shared_ptr<signaling::RateLimiter::Clock::time_point> now) {
    // The lambda holds its own copy of the shared pointer, so each step the loop writes through
    // `now` is what the limiter reads on its next call.
    return [now = std::move(now)] { return *now; };
}

// One client beyond its allowance: lookup, expiry scan, refusal.
void limiter_refused(benchmark::State& state) {
    // Static, so both threads of the two-thread run check the same limiter for the same client.
    static signaling::RateLimiter limiter;
    const auto ip = boost::asio::ip::make_address("198.51.100.23");
    for (auto _ : state)
        benchmark::DoNotOptimize(limiter.check(ip));
}
BENCHMARK(limiter_refused)->ThreadRange(1, 2);

// One client whose oldest time leaves the window before every call: admitted each time.
void limiter_admitted(benchmark::State& state) {
    auto now = std::make_shared<signaling::RateLimiter::Clock::time_point>();
    signaling::RateLimiter limiter(stepping_clock(now));
    const auto ip = boost::asio::ip::make_address("198.51.100.23");
    for (auto _ : state) {
        *now += signaling::RATE_LIMIT_WINDOW / signaling::RATE_LIMIT_MAX;
        benchmark::DoNotOptimize(limiter.check(ip));
    }
}
BENCHMARK(limiter_admitted);

// Many IPv6 clients in turn, one call each per second: a table of 64 Ki entries.
void limiter_many_clients(benchmark::State& state) {
    auto now = std::make_shared<signaling::RateLimiter::Clock::time_point>();
    signaling::RateLimiter limiter(stepping_clock(now));
    std::vector<boost::asio::ip::address> clients;
    for (unsigned i = 0; i < 65536; ++i) {
        // Addresses under 2001:db8::/32 with the loop index in the last two bytes, giving 65 536
        // distinct clients.
        boost::asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
        bytes[14] = static_cast<unsigned char>(i >> 8);
        bytes[15] = static_cast<unsigned char>(i);
        clients.emplace_back(boost::asio::ip::address_v6(bytes));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        // Once every client has had one call, the clock moves one second and the round starts
        // again from the first client.
        if (next == clients.size()) {
            next = 0;
            *now += 1s;
        }
        benchmark::DoNotOptimize(limiter.check(clients[next++]));
    }
    state.counters["entries"] = static_cast<double>(limiter.entry_count());
}
BENCHMARK(limiter_many_clients);

}  // namespace
