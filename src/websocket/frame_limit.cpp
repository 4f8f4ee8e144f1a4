/*
 * Builds the frame-too-big error and scans a byte stream frame by frame: header bytes are
 * collected, payload bytes are skipped by count, and failure latches once a header announces a
 * payload over the limit.
 */
#include "websocket/frame_limit.hpp"

#include <algorithm>
#include <string>

namespace oskrel::ws {

namespace {

class FrameErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "oskrel.websocket"; }
    std::string message(int) const override {
        return "The WebSocket frame exceeded the locally configured limit";
    }
};

}  // namespace

const boost::system::error_code& frame_too_big_error() noexcept {
    static const FrameErrorCategory category;
    static const boost::system::error_code ec(1, category);
    return ec;
}

bool FrameScanner::feed(const std::uint8_t* data, std::size_t size) noexcept {
    while (size > 0 && !failed_) {
        if (payload_left_ > 0) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
            payload_left_ -= skip;
            data += skip;
            size -= skip;
            continue;
        }
        // Header bytes are kept between calls, so a header split across reads still parses; 14
        // covers 2 + 8 length + 4 mask bytes.
        header_[header_len_++] = *data++;
        --size;
        if (header_len_ < 2) continue;
        const std::uint8_t len7 = header_[1] & 0x7F;
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        // E.g. second byte 0xFE is masked with len7 126, so need is 2 + 2 + 4 = 8.
        const std::size_t need = 2 + ext + ((header_[1] & 0x80) ? 4 : 0);
        if (header_len_ < need) continue;
        std::uint64_t len = len7;
        if (ext > 0) {
            len = 0;
            for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | header_[2 + i];
        }
        // failed_ ends this loop and makes every later feed return false at once.
        if (len > max_) failed_ = true;
        payload_left_ = len;
        header_len_ = 0;
    }
    return !failed_;
}

}  // namespace oskrel::ws
