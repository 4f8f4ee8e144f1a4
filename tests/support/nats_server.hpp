#pragma once
// Runs Debian's nats-server (JetStream on) as a child process on a loopback
// port it picks itself, with a store directory of its own.

#include "support/relay_process.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace oskrel::test {

using namespace std::chrono_literals;

/**
 * One nats-server child. It can be killed and started again on the same port
 * and store, as an operator's restart would; the destructor kills it and
 * removes its directory. A missing nats-server throws: the cluster tests
 * cannot run without it, and a skip would hide that.
 */
class NatsServer {
public:
    NatsServer();
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    /** Starts the server and waits until it greets a client; throws with its log if it never does. */
    void start(std::chrono::milliseconds timeout = 10s);
    /** SIGKILL, and waits until the process is gone. */
    void kill();
    bool running() const { return pid_ > 0; }

    std::uint16_t port() const { return port_; }
    /** "nats://127.0.0.1:<port>". */
    std::string url() const;
    /** The end of the server's own output, for failure messages. */
    std::string log_tail(std::size_t bytes = 3000) const;

private:
    bool greets() const;

    std::string binary_;
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

/** A loopback URL on which nothing listens, held so: a NATS server that is down. */
class UnreachableNats {
public:
    std::string url() const;

private:
    RefusingPort refusing_;
};

}  // namespace oskrel::test
