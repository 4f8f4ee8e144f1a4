/*
 * Gives the hostile-limit tests blocking clients and log helpers. IoThread keeps an io_context
 * running on its own thread, and SyncWs hands each AsyncRawWs coroutine to IoThread::run and waits
 * for its result. RawSocket uses POSIX sockets directly: one private receive waits with poll and
 * then does a non-blocking recv, and read_until, read_to_end and ended_within are loops over it
 * against a deadline. The log helpers only scan lines already captured, except pump_log, which
 * makes the relay harness read more.
 */
#include "support/hostile_clients.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>

namespace oskrel::test {
namespace net = boost::asio;

// The work guard keeps ctx_.run() from returning while no task is queued, so run() can post tasks
// at any time. ctx_ and work_ are declared before thread_, so both exist before the thread starts.
IoThread::IoThread() : work_(net::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}

IoThread::~IoThread() {
    // Dropping the guard and then stopping the context makes run() return even with tasks still
    // pending, so the join cannot hang.
    work_.reset();
    ctx_.stop();
    thread_.join();
}

SyncWs::SyncWs(IoThread& io, RelayAddress relay, std::string headers)
    : io_(io),
      ws_(io.context().get_executor(), std::move(relay), std::random_device{}()),
      headers_(std::move(headers)) {}

bool SyncWs::open(Duration timeout) { return io_.run(ws_.open(headers_, timeout)); }

bool SyncWs::send_text(std::string_view text) { return io_.run(ws_.send_message(Op::Text, text)); }

bool SyncWs::send_binary(std::string_view payload) { return io_.run(ws_.send_message(Op::Binary, payload)); }

bool SyncWs::send_raw(std::string bytes) { return io_.run(ws_.send_raw(std::move(bytes))); }

bool SyncWs::send_close(std::uint16_t code) { return io_.run(ws_.send_close(code)); }

namespace {

/** How long the test body waits for an operation bounded by `timeout` itself: a margin for a stuck thread. */
std::chrono::seconds beyond(SyncWs::Duration timeout) {
    // A 10 s timeout gives a 15 s bound. A 1500 ms timeout is truncated to 1 s before the margin
    // is added, giving 6 s.
    return std::chrono::duration_cast<std::chrono::seconds>(timeout) + std::chrono::seconds(5);
}

}  // namespace

Incoming SyncWs::next(Duration timeout) { return io_.run(ws_.next(timeout), beyond(timeout)); }

boost::system::error_code SyncWs::read_to_end(Duration timeout) {
    // The coroutine's own result is dropped; what ended the stream is read back from the socket's
    // last read error.
    io_.run(ws_.wait_end(timeout), beyond(timeout));
    return ws_.last_read_error();
}

RawSocket::RawSocket(const std::string& destination, std::uint16_t port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding happens only for a non-empty source. The port stays 0, so the kernel picks one. Any
    // failure closes the socket and leaves fd_ at -1, which is what connected() reports.
    if (!source.empty() && (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
                            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
        close();
        return;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    if (::inet_pton(AF_INET, destination.c_str(), &remote.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close();
        return;
    }
    // Reads back the port chosen at connect, which is the one the relay's log names this
    // connection by.
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    local_port_ = ntohs(local.sin_port);
}

RawSocket::~RawSocket() { close(); }

// The moved-from socket holds -1, so its destructor closes nothing.
RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_port_(other.local_port_) {}

bool RawSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a reset peer into an error instead of SIGPIPE. The loop
        // covers partial sends, and a return of 0 counts as refusal.
        const ssize_t n = fd_ >= 0 ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long RawSocket::receive(char* into, std::size_t size, std::chrono::milliseconds timeout, bool& ended) {
    ended = false;
    if (fd_ < 0) {
        ended = true;
        return 0;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A poll time-out or error counts as a time-out. A ready socket also covers hang-up and error
    // events, and the recv below then reports the end.
    if (ready <= 0) return -1;
    const ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
    // n == 0 is an orderly FIN. Any other error, ECONNRESET for one, is treated as the end as
    // well.
    ended = true;  // a FIN, or a reset
    return 0;
}

std::string RawSocket::read_until(std::string_view terminator, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buffer[4096];
    // An empty terminator never matches, so the loop runs until the end or the deadline;
    // read_to_end relies on this.
    while (terminator.empty() || out.find(terminator) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on every pass, so many small reads still cannot stretch
        // the wait past the deadline.
        if (left.count() <= 0) break;
        bool ended = false;
        const long n = receive(buffer, sizeof buffer, left, ended);
        if (ended) break;
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string RawSocket::read_to_end(std::chrono::milliseconds timeout) { return read_until({}, timeout); }

bool RawSocket::ended_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool ended = false;
        // With a zero timeout, poll returns at once: no data gives -1 with no time left, so the
        // answer is false. Data that keeps arriving is dropped and the loop goes on until the
        // socket has nothing left or ends.
        const long n = receive(buffer, sizeof buffer, std::max(left, std::chrono::milliseconds(0)), ended);
        if (ended) return true;
        if (n < 0 && left.count() <= 0) return false;
    }
}

void RawSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::string> own_ipv4_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

std::vector<SuppressedSummary> suppressed_summaries(const std::vector<std::string>& lines, std::string_view what) {
    std::vector<SuppressedSummary> out;
    const std::string tail = "'" + std::string(what) + "' lines in the last 10s";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto at = line.find("] Suppressed ");
        if (at == std::string_view::npos || !line.ends_with(tail)) continue;
        // 13 is the length of "] Suppressed ". For what = "x", "... ] Suppressed 7 'x' lines in
        // the last 10s" yields 7. The rest after the number must be exactly one space and the
        // tail.
        const std::string_view number = line.substr(at + 13);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (ec == std::errc{} && std::string_view(end, number.data() + number.size()) == " " + tail)
            out.push_back({i, n});
    }
    return out;
}

void pump_log(RelayProcess& relay) {
    // A needle no line holds: reads whatever comes within the time (which the
    // harness counts in whole milliseconds, so one would be none).
    relay.wait_for_line("\x01", std::chrono::milliseconds(10), relay.lines().size());
}

}  // namespace oskrel::test
