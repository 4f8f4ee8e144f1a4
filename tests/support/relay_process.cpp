/*
 * Starts the relay binary as a child and deals with it as the tests do: through its stderr log,
 * its ports and plain loopback sockets. RelayProcess forks with a trimmed environment, reads
 * stderr through a pipe into complete lines and finds the signaling and health ports in them;
 * wait_exit reaps the child and records its status, after which signal and the destructor leave
 * the pid alone. HeldPort and RefusingPort keep a loopback port bound for their lifetime, and
 * TcpClient is the blocking socket, with time-outs on reads and sends, under the WebSocket client
 * and the health probes.
 */
#include "support/relay_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace oskrel::test {

namespace {

// Variables that would change what the child logs or how; the tests set
// what they need explicitly.
bool inherited(std::string_view entry) {
    // Plain prefix matches: "RELAY_" drops every relay setting, RELAY_TEST_WORKERS included (it is
    // read from the test's own environment below), and "CLICOLOR" without "=" also drops any
    // longer name starting with it.
    for (std::string_view drop : {"RELAY_", "NO_COLOR=", "CLICOLOR", "TERM=", "CI="})
        if (entry.starts_with(drop)) return false;
    return true;
}

}  // namespace

RelayProcess::RelayProcess(Options options) {
    std::vector<std::string> argv_store{RELAY_BINARY};
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e)
        if (inherited(*e)) env_store.emplace_back(*e);
    bool health_set = false, workers_set = false;
    for (auto& [k, v] : options.env) {
        env_store.push_back(k + "=" + v);
        // Noted so that the defaults below do not add a second entry for a name the options
        // already set.
        health_set |= k == "RELAY_HEALTH_ADDR";
        workers_set |= k == "RELAY_WORKERS";
    }
    // The suite on a machine of many cores, wherever it runs.
    if (const char* workers = std::getenv("RELAY_TEST_WORKERS"); workers != nullptr && !workers_set)
        env_store.push_back(std::string("RELAY_WORKERS=") + workers);
    // Parallel test processes must not fight over the default health port,
    // and a port found free here could be another's by the time the relay
    // binds it: the relay picks one and logs it.
    if (!health_set) {
        health_chosen_ = true;
        env_store.emplace_back("RELAY_HEALTH_ADDR=127.0.0.1:0");
    }

    // These pointers point into argv_store and env_store, which live until the constructor
    // returns, past execve in the child.
    std::vector<char*> argv, envp;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec on both ends: in the relay the write end survives only as the dup2 copy on
    // stderr, and the parent closes its own write end below, so the read end sees end of file once
    // the relay exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test that crashes must not leave its relay running (and holding its output pipe).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDERR_FILENO);
        // Only standard input, output and error go along: a client socket the
        // test holds (Asio opens them without close-on-exec) would otherwise
        // live on in the relay, and closing it in the test would send no FIN.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        if (options.descriptor_limit) {
            // Soft and hard limit alike, so the relay cannot raise the soft one past the given
            // value.
            rlimit lim{*options.descriptor_limit, *options.descriptor_limit};
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    stderr_fd_ = fds[0];
}

void RelayProcess::signal(int signal_number) const {
    // Only a child not yet reaped is signalled: once status_ is set its pid may already belong to
    // another process.
    if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

RelayProcess::~RelayProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

// Waits on the pipe until the deadline, reads up to 4 KiB and moves each complete line into
// lines_, keeping an unfinished tail in partial_: reading "a\nb" stores "a" and leaves "b"
// pending. Returns false on time-out, or on end of file or an error, after which the pipe is
// closed for good.
bool RelayProcess::read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes whole milliseconds, so less than 1 ms left counts as expired.
    if (left.count() <= 0 || stderr_fd_ < 0) return false;
    pollfd p{stderr_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n <= 0) {
        ::close(stderr_fd_);
        stderr_fd_ = -1;
        return false;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, pos));
        partial_.erase(0, pos + 1);
    }
    return true;
}

std::optional<std::string> RelayProcess::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout,
                                                       std::size_t from_line) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = from_line;
    // Each line is checked once across reads, starting at from_line; a last line without a newline
    // stays in partial_ and is never matched.
    for (;;) {
        for (; checked < lines_.size(); ++checked)
            if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
        if (!read_some(deadline)) return std::nullopt;
    }
}

std::optional<int> RelayProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Drain the log first: the process ends right after its last write.
    while (stderr_fd_ >= 0 && read_some(deadline)) {
    }
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A killed child reports 128 plus the signal number: SIGKILL gives 137. status_ is
            // kept, so later calls return it at once.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        ::usleep(10'000);
    }
    return status_;
}

std::uint16_t RelayProcess::signaling_port() {
    // The port is the digits after the last colon of the first matching line; 0 when no such line
    // appears within wait_for_line's default time-out.
    const auto line = wait_for_line("Signaling server listening on ");
    if (!line) return 0;
    const auto colon = line->rfind(':');
    return static_cast<std::uint16_t>(std::stoul(line->substr(colon + 1)));
}

std::uint16_t RelayProcess::health_port() {
    // Only a port the relay chose itself is read from the log, once, and cached; when the options
    // set RELAY_HEALTH_ADDR, health_port_ is returned unchanged.
    if (health_chosen_ && health_port_ == 0) {
        constexpr std::string_view prefix = "Health/metrics server listening on http://127.0.0.1:";
        if (const auto line = wait_for_line(prefix)) {
            const auto at = line->find(prefix) + prefix.size();
            health_port_ = static_cast<std::uint16_t>(std::stoul(line->substr(at)));
        }
    }
    return health_port_;
}

bool RelayProcess::wait_health_ready() { return health_port() != 0; }

// Binding port 0 lets the kernel pick a free loopback port; the listening socket keeps it taken
// until the destructor closes it.
HeldPort::HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
        throw std::runtime_error("cannot hold a loopback port");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

HeldPort::~HeldPort() { ::close(fd_); }

// Without SO_REUSEADDR of its own, the bound socket keeps even listeners
// that set it (as Asio's do) off the port.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound but never listening: a connect to this port is refused, yet no other socket can bind
    // it meanwhile.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot hold a loopback port");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

TcpClient::TcpClient(std::uint16_t port, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // One value for both time-outs, split into seconds and microseconds: 1500 ms gives 1 s and
    // 500000 µs. A read or send blocked longer fails.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed socket or connect fd_ stays -1, and every later read or send acts as on a closed
    // socket.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

TcpClient::~TcpClient() { close(); }

// The moved-from client holds -1, so its destructor closes nothing.
TcpClient::TcpClient(TcpClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void TcpClient::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // Loops because send may take only part of the bytes; an error or time-out ends it
        // silently, where try_send reports false. MSG_NOSIGNAL makes a send on a reset connection
        // fail instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool TcpClient::try_send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = fd_ >= 0 ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// An empty terminator never ends the loop, so this reads until the peer closes, an error or the
// receive time-out.
std::string TcpClient::read_to_end() { return read_until({}); }

std::string TcpClient::read_until(std::string_view terminator) {
    std::string out;
    char buf[4096];
    while (fd_ >= 0) {
        // The check comes before each read, so nothing beyond the read that completed the
        // terminator is requested; bytes after the terminator in that read are returned too.
        if (!terminator.empty() && out.find(terminator) != std::string::npos) break;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string TcpClient::read_some() {
    char buf[4096];
    const ssize_t n = fd_ >= 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
    // One recv: an empty result covers end of stream, time-out, error and a closed client alike.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool TcpClient::wait_closed() {
    char buf[4096];
    for (;;) {
        // Data is discarded until recv returns 0 (the peer's FIN, true) or fails (time-out or
        // reset, false).
        const ssize_t n = fd_ >= 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

void TcpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string upgrade_request(std::string_view extra_headers) {
    std::string req =
        "GET /any/path?x=1 HTTP/1.1\r\n"
        "Host: localhost\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    req += extra_headers;
    // extra_headers must each end in CRLF; this blank line ends the request head.
    req += "\r\n";
    return req;
}

}  // namespace oskrel::test
