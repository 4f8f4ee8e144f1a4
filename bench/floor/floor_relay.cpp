// The floor the relay is measured against: the least a pairing relay can do
// on one thread. A client sends one line, "A <token>\n" or "B <token>\n";
// when both roles of a token are there each gets "M\n" and from then on the
// bytes one sends are written to the other as they come, never parsed. It
// keeps no per-message state, so whatever framing the two ends agree on
// (length-prefixed, WebSocket) passes through at the cost of a read and a
// write. Loopback benchmarking only; it ends by itself after MAX_SECONDS.
//
//   floor_relay [IP:PORT] [MAX_SECONDS]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t LINE_MAX = 256;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr int EVENT_BATCH = 256;

/** One accepted socket; indexed by its descriptor. */
struct Conn {
    std::uint32_t generation = 0;
    int peer = -1;
    bool open = false;
    bool reading = true;
    std::uint32_t interest = 0;
    std::string line;     // the token line until pairing; freed after
    std::string out;      // bytes for this socket its peer could not take yet
    std::size_t out_at = 0;
};

class Floor {
public:
    Floor(int listener, int epoll_fd) : listener_(listener), epfd_(epoll_fd), buffer_(READ_CHUNK) {}

    void on_event(std::uint64_t data, std::uint32_t events) {
        if (data == LISTENER_TAG) return accept_all();
        const int fd = static_cast<int>(data & 0xffffffffu);
        if (fd < 0 || static_cast<std::size_t>(fd) >= conns_.size()) return;
        Conn& c = conns_[static_cast<std::size_t>(fd)];
        // An event queued for a descriptor closed and reused earlier in the same batch.
        if (!c.open || c.generation != static_cast<std::uint32_t>(data >> 32)) return;
        if (events & EPOLLOUT) {
            if (!flush(fd)) return;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (c.peer < 0) read_line(fd);
            else if (c.reading) forward(fd);
        }
    }

private:
    static constexpr std::uint64_t LISTENER_TAG = ~std::uint64_t{0};

    void accept_all() {
        for (int i = 0; i < EVENT_BATCH; ++i) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or EMFILE until a client leaves
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (static_cast<std::size_t>(fd) >= conns_.size()) conns_.resize(static_cast<std::size_t>(fd) + 1024);
            Conn& c = conns_[static_cast<std::size_t>(fd)];
            const auto generation = c.generation + 1;
            c = Conn{};
            c.generation = generation;
            c.open = true;
            c.interest = EPOLLIN;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = tag(fd);
            ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    std::uint64_t tag(int fd) const {
        return (std::uint64_t{conns_[static_cast<std::size_t>(fd)].generation} << 32) | static_cast<std::uint32_t>(fd);
    }

    void read_line(int fd) {
        Conn& c = conns_[static_cast<std::size_t>(fd)];
        char tmp[LINE_MAX];
        const ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close_conn(fd);
        if (n < 0) return;
        c.line.append(tmp, static_cast<std::size_t>(n));
        const auto nl = c.line.find('\n');
        // Nothing may follow the line before the pairing: the client waits for "M\n".
        if (nl == std::string::npos) {
            if (c.line.size() > LINE_MAX) close_conn(fd);
            return;
        }
        if (nl + 1 != c.line.size() || nl < 3 || (c.line[0] != 'A' && c.line[0] != 'B') || c.line[1] != ' ')
            return close_conn(fd);
        const char role = c.line[0];
        c.line.resize(nl);
        auto it = waiting_.find(c.line.substr(2));
        if (it == waiting_.end()) {
            waiting_.emplace(c.line.substr(2), fd);
            return;
        }
        const int other = it->second;
        if (conns_[static_cast<std::size_t>(other)].line[0] == role) {
            // A newer client of the same role takes the place.
            it->second = fd;
            conns_[static_cast<std::size_t>(other)].line.clear();
            close_conn(other);
            return;
        }
        waiting_.erase(it);
        for (const int side : {fd, other}) {
            Conn& s = conns_[static_cast<std::size_t>(side)];
            s.peer = side == fd ? other : fd;
            std::string().swap(s.line);
            s.out = "M\n";
            s.out_at = 0;
            if (!flush(side)) return;
        }
    }

    void forward(int fd) {
        Conn& c = conns_[static_cast<std::size_t>(fd)];
        const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close_conn(fd);
        if (n < 0) return;
        const int peer = c.peer;
        Conn& p = conns_[static_cast<std::size_t>(peer)];
        std::size_t done = 0;
        if (p.out.size() == p.out_at) {
            const ssize_t w = ::send(peer, buffer_.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR) return close_conn(fd);
            done = w > 0 ? static_cast<std::size_t>(w) : 0;
        }
        if (done == static_cast<std::size_t>(n)) return;
        // The peer is behind: hold what it could not take and stop reading
        // this side until it has caught up, so one slow reader costs one chunk.
        p.out.append(buffer_.data() + done, static_cast<std::size_t>(n) - done);
        c.reading = false;
        update_interest(fd);
        update_interest(peer);
    }

    /** Writes what is held for `fd`; false when the pair was closed. */
    bool flush(int fd) {
        Conn& c = conns_[static_cast<std::size_t>(fd)];
        while (c.out_at < c.out.size()) {
            const ssize_t w = ::send(fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                close_conn(fd);
                return false;
            }
            c.out_at += static_cast<std::size_t>(w);
        }
        if (c.out_at == c.out.size()) {
            c.out.clear();
            c.out_at = 0;
            if (c.out.capacity() > READ_CHUNK) std::string().swap(c.out);
            if (c.peer >= 0 && !conns_[static_cast<std::size_t>(c.peer)].reading) {
                conns_[static_cast<std::size_t>(c.peer)].reading = true;
                update_interest(c.peer);
            }
        }
        update_interest(fd);
        return true;
    }

    void update_interest(int fd) {
        Conn& c = conns_[static_cast<std::size_t>(fd)];
        const std::uint32_t want = (c.reading ? EPOLLIN : 0u) | (c.out_at < c.out.size() ? EPOLLOUT : 0u);
        if (want == c.interest) return;
        c.interest = want;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = tag(fd);
        ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    }

    /** Closes `fd` and, once paired, its peer: a pair lives and dies together. */
    void close_conn(int fd) {
        Conn& c = conns_[static_cast<std::size_t>(fd)];
        if (!c.open) return;
        if (c.peer < 0 && c.line.size() > 2) {
            const auto nl = c.line.find('\n');
            auto it = waiting_.find(c.line.substr(2, nl == std::string::npos ? std::string::npos : nl - 2));
            if (it != waiting_.end() && it->second == fd) waiting_.erase(it);
        }
        const int peer = c.peer;
        const auto generation = c.generation;
        c = Conn{};
        c.generation = generation;
        ::close(fd);
        if (peer >= 0) close_conn(peer);
    }

    int listener_;
    int epfd_;
    std::vector<char> buffer_;  // one receive buffer for every socket
    std::vector<Conn> conns_;
    std::unordered_map<std::string, int> waiting_;
};

bool parse_address(const char* text, sockaddr_in& addr) {
    const std::string_view s(text);
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host(s.substr(0, colon));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(s.substr(colon + 1)))));
    return ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in addr{};
    if (!parse_address(argc > 1 ? argv[1] : "127.0.0.1:9977", addr)) {
        std::fprintf(stderr, "usage: floor_relay [IP:PORT] [MAX_SECONDS]\n");
        return 2;
    }
    const long max_seconds = argc > 2 ? std::stol(argv[2]) : 1800;
    std::signal(SIGPIPE, SIG_IGN);

    // Idle-memory runs hold tens of thousands of sockets.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) {
        std::fprintf(stderr, "Error: cannot listen on %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ~std::uint64_t{0};
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &ev);

    Floor floor(listener, epfd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    epoll_event events[EVENT_BATCH];
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = ::epoll_wait(epfd, events, EVENT_BATCH, 1000);
        for (int i = 0; i < n; ++i) floor.on_event(events[i].data.u64, events[i].events);
    }
    return 0;
}
