#pragma once
// Clients for the hostile-limit tests: a blocking face on AsyncRawWs, so
// that one test body drives plain and TLS relays alike; TCP sockets that
// connect from a chosen source address and then stall; the machine's own
// non-loopback address; and counting what the relay has logged.

#include "support/async_raw_ws.hpp"
#include "support/relay_process.hpp"
#include "support/run_async.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oskrel::test {

/** An io_context run by a thread of its own, for clients driven from a test body. */
class IoThread {
public:
    IoThread();
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& context() { return ctx_; }
    /** Runs `task` on the thread and waits for its result; throws when `bound` passes first. */
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(30)) {
        return run_on(ctx_, std::move(task), bound);
    }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

/** An AsyncRawWs whose every step the test body waits for; plain or TLS as the relay serves. */
class SyncWs {
public:
    using Duration = AsyncRawWs::Duration;

    /** A client of `relay` that sends `headers` ("X-Real-IP: ...\r\n") with its upgrade request. */
    SyncWs(IoThread& io, RelayAddress relay, std::string headers = {});

    /** TCP, TLS when served, and the upgrade: true on a 101. */
    bool open(Duration timeout = std::chrono::seconds(10));
    bool send_text(std::string_view text);
    bool send_binary(std::string_view payload);
    /** Sends bytes as they are (frames the test made itself). */
    bool send_raw(std::string bytes);
    /** A Close frame with `code`. */
    bool send_close(std::uint16_t code);
    /** The next message, Close or Pong (Pings are skipped). */
    Incoming next(Duration timeout = std::chrono::seconds(5));
    /**
     * Reads and drops everything until the stream ends or `timeout` passes;
     * returns what ended it: `eof` for a FIN (after a close_notify over TLS),
     * `stream_truncated` for a TLS end without one, a reset, or `timed_out`.
     */
    boost::system::error_code read_to_end(Duration timeout = std::chrono::seconds(10));
    /** Closes with a FIN. */
    void close() { ws_.close(); }

    AsyncRawWs& raw() { return ws_; }
    std::uint16_t local_port() const { return ws_.local_port(); }

private:
    IoThread& io_;
    AsyncRawWs ws_;
    std::string headers_;
};

/** A blocking TCP client socket that may connect from a chosen source address. */
class RawSocket {
public:
    /** Connects to `destination`:`port` (IPv4 text), from `source` when not empty. */
    RawSocket(const std::string& destination, std::uint16_t port, const std::string& source = {});
    ~RawSocket();
    RawSocket(RawSocket&& other) noexcept;
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return fd_ >= 0; }
    /** The local port the relay's log names this connection by. */
    std::uint16_t local_port() const { return local_port_; }
    /** Sends all of `bytes`; false when the connection refuses them. */
    bool send(std::string_view bytes);
    /** Everything received until the peer ends the stream or `timeout` passes. */
    std::string read_to_end(std::chrono::milliseconds timeout);
    /** Reads until `terminator` has arrived (or the end, or `timeout`); returns what was read. */
    std::string read_until(std::string_view terminator, std::chrono::milliseconds timeout);
    /**
     * Whether the peer ends the connection (FIN or reset) within `timeout`;
     * data that arrives first is dropped. A zero timeout asks whether it has already.
     */
    bool ended_within(std::chrono::milliseconds timeout);
    void close();

private:
    /** One receive after waiting up to `timeout`: bytes, or 0 at the end, or -1 on a time-out. */
    long receive(char* into, std::size_t size, std::chrono::milliseconds timeout, bool& ended);

    int fd_ = -1;
    std::uint16_t local_port_ = 0;
};

/** The first IPv4 address of an interface that is up and not loopback; nullopt when there is none. */
std::optional<std::string> own_ipv4_address();

/** The lines holding `needle`. */
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle);

/** Where in the log, and with what count, one "Suppressed <n> '<what>' lines in the last 10s" summary came. */
struct SuppressedSummary {
    std::size_t line_index = 0;
    std::uint64_t suppressed = 0;
};

/** Every summary of the kind named `what` so far, in log order. */
std::vector<SuppressedSummary> suppressed_summaries(const std::vector<std::string>& lines, std::string_view what);

/**
 * Reads what the relay writes to its log within the next 10 ms: a flood
 * that makes the relay log must not leave it blocked on a full pipe.
 */
void pump_log(RelayProcess& relay);

}  // namespace oskrel::test
