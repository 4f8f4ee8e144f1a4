// Cost of the frame codec: parsing client frames as they come off the socket
// (small signaling text and large binary), unmasking alone, and writing
// server frame headers.

#include "websocket/frame_reader.hpp"
#include "websocket/frame_writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace oskrel::ws;

// Client frames as a browser sends them: masked, with a JSON-like ASCII text
// payload (what the relay forwards most) or arbitrary binary bytes.
std::vector<std::uint8_t> client_frames(std::uint8_t first_byte, std::size_t payload, std::size_t count) {
    const std::array<std::uint8_t, 4> key{0x6B, 0x1D, 0xE2, 0x90};
    std::string text = R"({"type":"candidate","candidate":"candidate:1 1 udp 2122260223 192.0.2.4 54321 typ host"})";
    while (text.size() < payload) text += text;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        FrameHeaderBytes header{};
        const std::size_t n = encode_header(static_cast<Opcode>(first_byte & 0x0F), true, payload, header);
        header[1] |= 0x80;
        out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
        out.insert(out.end(), key.begin(), key.end());
        for (std::size_t j = 0; j < payload; ++j)
            out.push_back(static_cast<std::uint8_t>(first_byte == 0x81 ? text[j] : j * 7) ^ key[j % 4]);
    }
    return out;
}

// Reads arrive in pieces of a per-thread receive buffer; 16 KiB is a typical socket read.
constexpr std::size_t READ_SIZE = 16 * 1024;

void parse(benchmark::State& state, std::uint8_t first_byte, std::size_t payload, std::size_t count) {
    const auto bytes = client_frames(first_byte, payload, count);
    std::size_t messages = 0;
    for (auto _ : state) {
        FrameReader reader;
        for (std::size_t i = 0; i < bytes.size(); i += READ_SIZE) {
            reader.feed(std::span(bytes.data() + i, std::min(READ_SIZE, bytes.size() - i)), [&](FrameEvent e) {
                benchmark::DoNotOptimize(e);
                ++messages;
            });
        }
    }
    if (messages != state.iterations() * count) state.SkipWithError("lost messages");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParseSmallTextFrames(benchmark::State& state) { parse(state, 0x81, 200, 1000); }
BENCHMARK(BM_ParseSmallTextFrames);

void BM_ParseLargeBinaryFrames(benchmark::State& state) {
    parse(state, 0x82, static_cast<std::size_t>(state.range(0)), 16);
}
BENCHMARK(BM_ParseLargeBinaryFrames)->Arg(64 << 10)->Arg(1 << 20);

void BM_Unmask(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
    const std::array<std::uint8_t, 4> key{0x6B, 0x1D, 0xE2, 0x90};
    for (auto _ : state) {
        unmask(data.data(), data.size(), key, 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Unmask)->Arg(200)->Arg(64 << 10);

void BM_EncodeHeader(benchmark::State& state) {
    FrameHeaderBytes header{};
    std::uint64_t size = 0;
    for (auto _ : state) {
        // Sizes that walk through all three length forms.
        size = (size * 2654435761u + 1) % 200000;
        benchmark::DoNotOptimize(encode_header(Opcode::Text, true, size, header));
        benchmark::DoNotOptimize(header);
    }
}
BENCHMARK(BM_EncodeHeader);

}  // namespace
