// Fuzzes the frame-size check: whatever the bytes and however they are split
// into reads, the verdict is the same as for one whole read.

#include "websocket/frame_limit.hpp"

#include <cstdint>
#include <cstdlib>

using oskrel::ws::FrameScanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the chunk size, and a small limit keeps
    // oversized frames reachable by short inputs.
    const std::size_t chunk = 1 + data[0] % 17;
    const std::uint64_t limit = data[1] % 2 ? 300 : oskrel::ws::MAX_FRAME_SIZE;
    data += 2;
    size -= 2;

    FrameScanner whole(limit);
    const bool whole_ok = whole.feed(data, size);
    FrameScanner pieces(limit);
    bool pieces_ok = true;
    for (std::size_t i = 0; i < size && pieces_ok; i += chunk)
        pieces_ok = pieces.feed(data + i, std::min(chunk, size - i));
    if (whole_ok != pieces_ok) std::abort();
    return 0;
}
