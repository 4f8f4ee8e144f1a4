#pragma once
// A relay started for an attack, plain or TLS, with the means to judge it
// afterwards: a fresh pair still matched and relayed, its limit counters,
// its queued bytes and memory. The clients of one relay share one I/O thread.

#include "support/hostile_clients.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskrel::test {

/** How a relay under attack is started. */
struct RelaySetup {
    bool tls = false;  // with a certificate made for the test run
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<unsigned long> descriptor_limit{};
    std::string listen = "127.0.0.1:0";
};

/** A relay under attack, where it listens, and a thread for its clients' I/O. */
class AttackedRelay {
public:
    explicit AttackedRelay(const RelaySetup& setup);

    /** Whether it listens and its health endpoint is up. */
    bool started();
    const char* name() const { return tls_ ? "TLS relay" : "plain relay"; }
    RelayProcess& process() { return process_; }
    IoThread& io() { return io_; }

    /** A client with an X-Real-IP of its own, so that no client meets the per-IP connection limit. */
    std::unique_ptr<SyncWs> client();
    /** An upgraded client of its own; null (and a test failure) when the relay did not upgrade it. */
    std::unique_ptr<SyncWs> open_client();
    /** "X-Real-IP: ...\r\n" with an address not given out before. */
    std::string next_ip_header();

    /** The /metrics page; empty when the health endpoint does not answer. */
    std::string metrics();
    /** The relay_limit_hits_total sample of `limit` ("intake_total", ...). */
    std::optional<std::uint64_t> limit_hits(std::string_view limit);
    std::optional<std::uint64_t> queued_bytes();
    /** VmRSS; 0 once the process is gone. */
    std::uint64_t rss_kib();

    RelayAddress address;

private:
    RelayProcess process_;
    bool tls_;
    IoThread io_;
    int ip_ = 0;
};

/** An Agent and its App, matched: both have read their `matched`. */
struct Pair {
    std::unique_ptr<SyncWs> agent;
    std::unique_ptr<SyncWs> app;
};

/**
 * Registers an Agent with `key` (its first 8 bytes unique on the relay) and
 * connects its App; empty pointers (and a test failure) when they were not matched.
 */
Pair matched_pair(AttackedRelay& relay, const std::string& key);

/** The pair relays one text and one binary each way, and the App's Close reaches the Agent as peer_gone. */
void expect_pair_relays(AttackedRelay& relay, Pair& pair);

/** After an attack: a fresh pair is matched and relays, /metrics answers, and no sanitizer has spoken. */
void expect_serves_fresh_pair(AttackedRelay& relay);

/** Whether the relay holds no registration and no queued byte; connections may still be open. */
bool store_empty(AttackedRelay& relay);

testing::AssertionResult is_text(const Incoming& got, std::string_view expected);
testing::AssertionResult is_binary(const Incoming& got, std::string_view expected);
/** A Close frame with `code` and exactly `reason`. */
testing::AssertionResult is_close(const Incoming& got, std::uint16_t code, std::string_view reason);

/** Reads past texts (notices that may come first) to whatever comes next: a Close, the end. */
Incoming next_after_texts(SyncWs& client, AsyncRawWs::Duration timeout);

/** Polls `done` every 20 ms, at most for `bound`: for what the relay shows on its health endpoint. */
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound);

}  // namespace oskrel::test
