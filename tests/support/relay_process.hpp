#pragma once
// Runs the real relay binary as a child process and reads its log.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskrel::test {

using namespace std::chrono_literals;

/** One relay child process with its standard error captured line by line. */
class RelayProcess {
public:
    struct Options {
        std::vector<std::string> args{};                         // after the program name
        std::vector<std::pair<std::string, std::string>> env{};  // added to a clean environment
        std::optional<unsigned long> descriptor_limit{};         // soft and hard RLIMIT_NOFILE
    };

    explicit RelayProcess(Options options);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    /** The first line from line `from_line` on containing `needle`; nullopt on time-out or exit. */
    std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout = 10s,
                                             std::size_t from_line = 0);
    /** The exit status once the process has ended, or nullopt on time-out. */
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    /** Every complete line read so far. */
    const std::vector<std::string>& lines() const { return lines_; }
    /** The port of "Signaling server listening on ..."; 0 when it never came. */
    std::uint16_t signaling_port();
    /**
     * The health endpoint's port, read from its listening line when the
     * harness chose the address (port 0); 0 when the test set the address
     * or the line never came.
     */
    std::uint16_t health_port();
    /** The relay's process id, for reading its figures in /proc. */
    pid_t pid() const { return pid_; }
    /** Sends `signal_number` to the relay. */
    void signal(int signal_number) const;
    /** Waits until the health endpoint answers; false if it never does. */
    bool wait_health_ready();

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
    bool health_chosen_ = false;
    std::uint16_t health_port_ = 0;
};

/** A listening loopback socket on a port of its own, held for the object's lifetime. */
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    /** "127.0.0.1:<port>". */
    const std::string& address() const { return address_; }

private:
    int fd_;
    std::string address_;
};

/**
 * A loopback port bound and never listened on, held for the object's
 * lifetime: connections to it are refused, and no other process can be
 * given it meanwhile.
 */
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

/** A blocking loopback TCP client with a receive time-out. */
class TcpClient {
public:
    explicit TcpClient(std::uint16_t port, std::chrono::milliseconds timeout = 5s);
    ~TcpClient();
    TcpClient(TcpClient&& other) noexcept;
    TcpClient(const TcpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    /** Sends all of `bytes`; false once the connection refuses them (reset or closed). */
    bool try_send(std::string_view bytes);
    /** Everything until the peer closes (or the time-out). */
    std::string read_to_end();
    /** Reads until `terminator` appears; returns what was read (possibly less on close). */
    std::string read_until(std::string_view terminator);
    /** What one receive brings; empty on end of stream, error or time-out. */
    std::string read_some();
    /**
     * Reads and drops bytes until the peer ends the stream: true on its FIN,
     * false on a reset or the receive time-out.
     */
    bool wait_closed();
    void close();

private:
    int fd_ = -1;
};

/** A minimal valid WebSocket upgrade request with the given extra header lines. */
std::string upgrade_request(std::string_view extra_headers = "");

}  // namespace oskrel::test
