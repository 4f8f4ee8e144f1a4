/*
 * Provides a hand-made WebSocket client for tests that controls every byte it sends. It connects
 * to the relay on loopback over TCP, can wrap the socket in TLS, and then writes its own upgrade
 * request and masked frames and parses the server's frames itself. read_some appends to in_, while
 * upgrade, next and wait_end consume it by advancing in_pos_, so bytes left over from one call are
 * seen by the next. Each wait is raced against a steady_timer through bounded, so a silent relay
 * gives a time-out result instead of a hang. open must succeed before sending or reading; close,
 * reset and vanish end the connection in three different ways.
 */
#include "support/async_raw_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace oskrel::test {
namespace net = boost::asio;
namespace ssl = net::ssl;
using namespace net::experimental::awaitable_operators;
using tcp = net::ip::tcp;

namespace {

// Completion token that makes each awaited operation yield a tuple of error code and results
// instead of throwing, so failures can be inspected as values.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Each read_some grows in_ by this many bytes (65536) before reading and trims it back to what
// arrived.
constexpr std::size_t READ_CHUNK = 64 * 1024;

/** A timer-bounded operation's outcome: the operation's own, or `timed_out`. */
template <class Result>
struct Bounded {
    // Set when the timer finished first; result is then value-initialised and says nothing about
    // the operation.
    bool timed_out = false;
    Result result{};
};

// The || operator of awaitable_operators runs both and cancels whichever is still pending once the
// other completes. Index 0 of the resulting variant holds the operation's tuple and index 1 the
// timer's. A timeout that has already passed makes the timer expire at once.
template <class Operation, class Timer>
net::awaitable<Bounded<typename Operation::value_type>> bounded(Operation operation, Timer& timer) {
    auto outcome = co_await (std::move(operation) || timer.async_wait(use_tuple));
    if (outcome.index() == 1) co_return Bounded<typename Operation::value_type>{true, {}};
    co_return Bounded<typename Operation::value_type>{false, std::get<0>(std::move(outcome))};
}

}  // namespace

// Verification is off, so any server certificate is accepted, self-signed ones included.
std::shared_ptr<ssl::context> insecure_tls_client() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_verify_mode(ssl::verify_none);
    return context;
}

const char* got_name(Got kind) {
    switch (kind) {
    case Got::Text: return "text";
    case Got::Binary: return "binary";
    case Got::Close: return "close";
    case Got::Pong: return "pong";
    case Got::End: return "end of stream";
    case Got::Failed: return "failed read";
    case Got::Timeout: return "time-out";
    case Got::Malformed: return "malformed frame";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

std::uint16_t Incoming::close_code() const {
    // The close code is the first two payload bytes, most significant first: bytes 0x03 0xE8 give
    // 1000. Any frame other than a Close, or a Close with fewer than two bytes, gives 0.
    if (kind != Got::Close || payload.size() < 2) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]));
}

std::string masked_frame(Op op, std::string_view payload, bool fin, std::uint32_t mask) {
    std::string out;
    // 14 is the largest header: 2 fixed bytes, 8 bytes of extended length and 4 mask bytes.
    out.reserve(payload.size() + 14);
    append_frame_header(out, op, fin, payload.size(), true);
    // The mask goes on the wire most significant byte first: 0x11223344 becomes 11 22 33 44, and
    // payload byte i is XORed with key[i % 4].
    const std::array<char, 4> key{static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                                  static_cast<char>(mask >> 8), static_cast<char>(mask)};
    out.append(key.data(), key.size());
    const std::size_t start = out.size();
    out.append(payload);
    if (mask != 0)
        for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= key[i % 4];
    return out;
}

// ORing the seed with 1 keeps mask_state_ nonzero. The xorshift steps leave a zero state at zero
// forever, so every mask after that would be zero.
AsyncRawWs::AsyncRawWs(const net::any_io_executor& executor, RelayAddress address, std::uint64_t mask_seed)
    : executor_(executor), address_(std::move(address)), socket_(executor), mask_state_(mask_seed | 1) {}

AsyncRawWs::~AsyncRawWs() { close(); }

// After tls_handshake the TCP socket has been moved into tls_, so it is found there; before that,
// or on a plain connection, it is socket_. close, reset, vanish and limit_receive_buffer go
// through here so they work at either stage.
tcp::socket& AsyncRawWs::socket() { return tls_ ? tls_->next_layer() : socket_; }

std::uint32_t AsyncRawWs::next_mask() {
    // xorshift64*: cheap, and every frame's key differs from the last one's.
    mask_state_ ^= mask_state_ >> 12;
    mask_state_ ^= mask_state_ << 25;
    mask_state_ ^= mask_state_ >> 27;
    return static_cast<std::uint32_t>((mask_state_ * 0x2545F4914F6CDD1DULL) >> 32);
}

net::awaitable<bool> AsyncRawWs::connect_tcp(Duration timeout) {
    net::steady_timer timer(executor_, timeout);
    const tcp::endpoint relay(net::ip::address_v4::loopback(), address_.port);
    const auto outcome = co_await bounded(socket_.async_connect(relay, use_tuple), timer);
    // Connected only if the timer did not win and the connect reported no error; otherwise
    // local_port_ is left unchanged.
    const bool connected = !outcome.timed_out && !std::get<0>(outcome.result);
    if (connected) {
        boost::system::error_code ignored;
        // Errors are ignored; a failed lookup yields a default endpoint with port 0.
        local_port_ = socket_.local_endpoint(ignored).port();
    }
    co_return connected;
}

net::awaitable<bool> AsyncRawWs::tls_handshake(Duration timeout) {
    // A relay address without a TLS context means a plain connection, which counts as success
    // without a handshake.
    if (!address_.tls) co_return true;
    // socket_ is moved into the stream, so from here on reads and writes must go through tls_. For
    // this reason read_some and the send methods check tls_ first.
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket_), *address_.tls);
    net::steady_timer timer(executor_, timeout);
    const auto outcome = co_await bounded(tls_->async_handshake(ssl::stream_base::client, use_tuple), timer);
    co_return !outcome.timed_out && !std::get<0>(outcome.result);
}

// Stops at the first step that fails, so false does not tell whether connect, the TLS handshake or
// the upgrade failed. Each step starts the full timeout afresh, so the whole call can take up to
// three times it.
net::awaitable<bool> AsyncRawWs::open(std::string_view headers, Duration timeout) {
    const bool connected = co_await connect_tcp(timeout);
    if (!connected) co_return false;
    const bool secured = co_await tls_handshake(timeout);
    if (!secured) co_return false;
    co_return co_await upgrade(headers, timeout);
}

net::awaitable<bool> AsyncRawWs::upgrade(std::string_view headers, Duration timeout) {
    // The request is written with no time bound; only the wait for the response is bounded.
    const bool sent = co_await send_raw(upgrade_request(headers));
    if (!sent) co_return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The response head ends at the first blank line. Anything after it is frame data and
        // stays in in_ for next.
        const auto end = in_.find("\r\n\r\n", in_pos_);
        if (end != std::string::npos) {
            // Only the status line is checked, for 101 under HTTP/1.1; no headers are inspected. A
            // non-101 response still consumes the head and returns false.
            const bool switched = std::string_view(in_).substr(in_pos_).starts_with("HTTP/1.1 101 ");
            in_pos_ = end + 4;
            co_return switched;
        }
        boost::system::error_code ec;
        // The remaining time shrinks with each read, so the deadline covers the whole wait and not
        // each read separately.
        co_await read_some(deadline - std::chrono::steady_clock::now(), ec);
        if (ec) co_return false;
    }
}

net::awaitable<std::size_t> AsyncRawWs::read_some(Duration timeout, boost::system::error_code& ec) {
    // Compacts once at least half the buffer has been consumed: with 100 bytes held and in_pos_ at
    // 60, the first 60 are erased and in_pos_ becomes 0.
    if (in_pos_ > 0 && in_pos_ * 2 >= in_.size()) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
    const std::size_t had = in_.size();
    // The string is grown first so the read lands directly after the unconsumed bytes. The resize
    // after the read trims it to the bytes actually received, so a time-out adds nothing.
    in_.resize(had + READ_CHUNK);
    const auto buffer = net::buffer(in_.data() + had, READ_CHUNK);
    net::steady_timer timer(executor_, timeout);
    std::size_t n = 0;
    if (tls_) {
        auto outcome = co_await bounded(tls_->async_read_some(buffer, use_tuple), timer);
        ec = outcome.timed_out ? net::error::timed_out : std::get<0>(outcome.result);
        if (!outcome.timed_out) n = std::get<1>(outcome.result);
    } else {
        auto outcome = co_await bounded(socket_.async_read_some(buffer, use_tuple), timer);
        ec = outcome.timed_out ? net::error::timed_out : std::get<0>(outcome.result);
        if (!outcome.timed_out) n = std::get<1>(outcome.result);
    }
    in_.resize(had + n);
    // Only failures are recorded; a later successful read does not clear last_read_error_.
    if (ec) last_read_error_ = ec;
    co_return n;
}

// Writes every byte with no time bound and returns true only when async_write finished without
// error; send_raw_within is the bounded form.
net::awaitable<bool> AsyncRawWs::send_raw(std::string bytes) {
    boost::system::error_code ec;
    if (tls_) std::tie(ec, std::ignore) = co_await net::async_write(*tls_, net::buffer(bytes), use_tuple);
    else std::tie(ec, std::ignore) = co_await net::async_write(socket_, net::buffer(bytes), use_tuple);
    co_return !ec;
}

// Stalled means the timer won, Refused means the write failed, and Whole means every byte was
// written. On Stalled, part of the bytes may already have been sent.
net::awaitable<AsyncRawWs::Sent> AsyncRawWs::send_raw_within(std::string bytes, Duration timeout) {
    net::steady_timer timer(executor_, timeout);
    Bounded<std::tuple<boost::system::error_code, std::size_t>> outcome;
    if (tls_) outcome = co_await bounded(net::async_write(*tls_, net::buffer(bytes), use_tuple), timer);
    else outcome = co_await bounded(net::async_write(socket_, net::buffer(bytes), use_tuple), timer);
    if (outcome.timed_out) co_return Sent::Stalled;
    co_return std::get<0>(outcome.result) ? Sent::Refused : Sent::Whole;
}

// cuts are offsets into payload where one frame ends and the next begins, and they must be
// ascending and no greater than payload.size(). A 10-byte payload with cuts {3, 7} becomes frames
// of 3, 4 and 3 bytes: the first carries op, the other two are Continuation, and only the last has
// FIN. With no cuts, one final frame is sent. All frames go out in one write.
net::awaitable<bool> AsyncRawWs::send_message(Op op, std::string_view payload, std::span<const std::size_t> cuts) {
    std::string frames;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : payload.size();
        frames += masked_frame(i == 0 ? op : Op::Continuation, payload.substr(from, to - from), i == cuts.size(),
                               next_mask());
        from = to;
    }
    co_return co_await send_raw(std::move(frames));
}

// The payload is the code in two bytes, most significant first, with no reason text.
net::awaitable<bool> AsyncRawWs::send_close(std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    co_return co_await send_raw(masked_frame(Op::Close, std::string_view(payload, 2), true, next_mask()));
}

// Each fragment is written as its own gather of header and one shared buffer of zeros, so a large
// message never needs a buffer of its full size. Each fragment has its own timer: the first
// time-out returns Stalled and the first error returns Refused. With fragments == 0 nothing is
// sent and the result is Whole.
net::awaitable<AsyncRawWs::Sent> AsyncRawWs::send_zero_binary(std::size_t fragments, std::size_t fragment_size,
                                                            Duration timeout) {
    const std::string zeros(fragment_size, '\0');
    for (std::size_t i = 0; i < fragments; ++i) {
        std::string header;
        append_frame_header(header, i == 0 ? Op::Binary : Op::Continuation, i + 1 == fragments, fragment_size, true);
        header.append(4, '\0');
        const std::array<net::const_buffer, 2> frame{net::buffer(header), net::buffer(zeros)};
        net::steady_timer timer(executor_, timeout);
        bool timed_out = false;
        boost::system::error_code ec;
        if (tls_) {
            auto outcome = co_await bounded(net::async_write(*tls_, frame, use_tuple), timer);
            timed_out = outcome.timed_out;
            ec = std::get<0>(outcome.result);
        } else {
            auto outcome = co_await bounded(net::async_write(socket_, frame, use_tuple), timer);
            timed_out = outcome.timed_out;
            ec = std::get<0>(outcome.result);
        }
        if (timed_out) co_return Sent::Stalled;
        if (ec) co_return Sent::Refused;
    }
    co_return Sent::Whole;
}

// Returns the next whole message or control frame, reading more only when in_ holds no complete
// frame. Pings are counted in pings_ and skipped without a reply. A Pong or Close is returned at
// once, even in the middle of a fragmented message, and the part already assembled is then
// dropped. The deadline covers the whole call.
net::awaitable<Incoming> AsyncRawWs::next(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Got> message;  // the kind of the message being put together
    std::string assembled;
    for (;;) {
        // Every complete frame already here first.
        while (in_.size() - in_pos_ >= 2) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[in_pos_ + i]); };
            // Server frames must not be masked and their RSV bits must be clear; either breach
            // returns Malformed before the frame is consumed.
            if (byte(1) & 0x80) co_return Incoming{Got::Malformed, "masked server frame"};
            if (byte(0) & 0x70) co_return Incoming{Got::Malformed, "RSV bits set"};
            std::size_t header = 2;
            std::uint64_t size = byte(1) & 0x7F;
            // A length of 126 means a 2-byte extended length and 127 means an 8-byte one, read
            // most significant first. A second byte of 0x7E followed by 0x01 0x00 gives a header
            // of 4 and a size of 256.
            if (size == 126) header = 4;
            if (size == 127) header = 10;
            // Breaking out with in_pos_ unmoved leaves an incomplete frame waiting for more bytes.
            if (in_.size() - in_pos_ < header) break;
            if (header > 2) {
                size = 0;
                for (std::size_t i = 2; i < header; ++i) size = size << 8 | byte(i);
            }
            if (in_.size() - in_pos_ < header + size) break;
            const bool fin = byte(0) & 0x80;
            const auto op = static_cast<Op>(byte(0) & 0x0F);
            std::string_view payload = std::string_view(in_).substr(in_pos_ + header, size);
            // payload views in_, so it must be copied before the next read_some can move the
            // buffer; every branch below copies or appends it at once. For the fragmentation and
            // opcode errors, the frame has already been consumed.
            in_pos_ += header + size;
            switch (op) {
            case Op::Ping:
                ++pings_;
                continue;
            case Op::Pong:
                co_return Incoming{Got::Pong, std::string(payload)};
            case Op::Close:
                co_return Incoming{Got::Close, std::string(payload)};
            case Op::Text:
            case Op::Binary:
                // A Text or Binary frame that starts while a fragmented message is still open is
                // Malformed.
                if (message) co_return Incoming{Got::Malformed, "new message inside a fragmented one"};
                message = op == Op::Text ? Got::Text : Got::Binary;
                assembled.assign(payload);
                // break leaves only the switch; the FIN check below then decides whether the
                // message is complete.
                break;
            case Op::Continuation:
                if (!message) co_return Incoming{Got::Malformed, "continuation without a message"};
                assembled.append(payload);
                break;
            default:
                co_return Incoming{Got::Malformed, "reserved opcode"};
            }
            // message is always set here, because control frames returned earlier and Text, Binary
            // and Continuation either set it or require it.
            if (fin) co_return Incoming{*message, std::move(assembled)};
        }
        boost::system::error_code ec;
        // Reached only when in_ holds no complete frame; message and assembled carry over across
        // reads.
        co_await read_some(deadline - std::chrono::steady_clock::now(), ec);
        if (ec == net::error::timed_out) co_return Incoming{Got::Timeout, {}};
        // A TLS peer that closes without close_notify shows up as stream_truncated and is treated
        // like a plain end of stream.
        if (ec == net::error::eof || ec == ssl::error::stream_truncated) co_return Incoming{Got::End, {}};
        if (ec) co_return Incoming{Got::Failed, ec.message()};
    }
}

// Reads and discards everything until the stream ends. Returns true on end of stream or truncation
// and false on a time-out or any other error, with one deadline for all reads.
net::awaitable<bool> AsyncRawWs::wait_end(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        boost::system::error_code ec;
        co_await read_some(deadline - std::chrono::steady_clock::now(), ec);
        // Data read here is thrown away unparsed, so frames arriving in the meantime are lost to
        // next.
        in_.clear();
        in_pos_ = 0;
        if (ec == net::error::eof || ec == ssl::error::stream_truncated) co_return true;
        if (ec) co_return false;
    }
}

// Errors are ignored; the option applies to whichever socket currently carries the connection.
void AsyncRawWs::limit_receive_buffer(int bytes) {
    boost::system::error_code ignored;
    socket().set_option(tcp::socket::receive_buffer_size(bytes), ignored);
}

// Closes the TCP socket directly, with no WebSocket Close frame and no TLS close_notify; the
// destructor calls this too.
void AsyncRawWs::close() {
    boost::system::error_code ignored;
    socket().close(ignored);
}

void AsyncRawWs::reset() {
    boost::system::error_code ignored;
    // Linger on with a zero timeout makes close abort the connection, so the peer sees a reset
    // instead of an orderly end.
    socket().set_option(tcp::socket::linger(true, 0), ignored);
    socket().close(ignored);
}

// Returns false if the socket is already closed or if TCP_REPAIR cannot be set, which on Linux
// needs the CAP_NET_ADMIN capability.
bool AsyncRawWs::vanish() {
    if (!socket().is_open()) return false;
    const int on = 1;
    // A socket closed while in repair mode is dropped by the kernel without anything being sent,
    // so the peer gets neither FIN nor reset.
    if (::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) return false;
    close();
    return true;
}

}  // namespace oskrel::test
