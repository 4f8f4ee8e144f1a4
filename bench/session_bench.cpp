// The per-frame costs on the session side: the peer lookup under the store's
// shared lock (also by routing key length, which must not matter), and one
// push into a peer queue taken out again.

#include "base/logging.hpp"
#include "session/peer_queue.hpp"
#include "session/session_store.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace {

using namespace oskrel::session;

// The store, receivers and keys are static, so every thread of a run shares them; thread 0 fills
// them once with range(0) pairs, and later runs reuse them.
void BM_PeerLookup(benchmark::State& state) {
    static boost::asio::io_context ctx;
    static LockedSessionStore store;
    static std::vector<PeerReceiver> receivers;
    static std::vector<RoutingKeyId> keys;
    if (state.thread_index() == 0 && keys.empty()) {
        oskrel::log::install(oskrel::log::parse_filter("off").filter, false);
        for (int i = 0; i < state.range(0); ++i) {
            keys.emplace_back("routing-key-" + std::to_string(i));
            auto [agent_tx, agent_rx] = create_peer_queue();
            auto [app_tx, app_rx] = create_peer_queue();
            store.write([&](SessionStore& s) {
                s.register_agent(keys.back(), std::move(agent_tx));
                (void)s.connect_app(keys.back(), std::move(app_tx));
            });
            // The receiving ends stay in the static vector, so both queues of each pair live as
            // long as the program.
            receivers.push_back(std::move(agent_rx));
            receivers.push_back(std::move(app_rx));
        }
    }
    // Each thread starts at the key of its own index and walks the keys in turn, wrapping with the
    // modulo.
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        const RoutingKeyId& key = keys[i++ % keys.size()];
        auto peer = store.read([&](const SessionStore& s) { return s.peer_sender(key, Role::Agent); });
        benchmark::DoNotOptimize(peer);
    }
}
BENCHMARK(BM_PeerLookup)->Arg(10'000)->Threads(1)->Threads(2);

/** One relayed frame's session work on a pair whose key has `range(0)` bytes. */
void BM_RelayByKeyLength(benchmark::State& state) {
    oskrel::log::install(oskrel::log::parse_filter("off").filter, false);
    boost::asio::io_context ctx;
    LockedSessionStore store;
    // A key of range(0) copies of 'k': 16 bytes, 1 MiB and 60 MiB, per the arguments below.
    const RoutingKeyId key(std::string(static_cast<std::size_t>(state.range(0)), 'k'));
    auto [agent_tx, agent_rx] = create_peer_queue();
    auto [app_tx, app_rx] = create_peer_queue();
    store.write([&](SessionStore& s) {
        s.register_agent(key, std::move(agent_tx));
        (void)s.connect_app(key, std::move(app_tx));
    });
    for (auto _ : state) {
        auto peer = store.read([&](const SessionStore& s) { return s.peer_sender(key, Role::Agent); });
        // The Agent's peer sender feeds the App's queue, so taking from app_rx right after keeps
        // that queue empty from one iteration to the next.
        benchmark::DoNotOptimize(try_send_to_peer(*peer, PeerMessage::binary("x")));
        benchmark::DoNotOptimize(app_rx.try_receive());
    }
}
BENCHMARK(BM_RelayByKeyLength)->Arg(16)->Arg(1 << 20)->Arg(60 << 20);

void BM_PushAndTake(benchmark::State& state) {
    oskrel::log::install(oskrel::log::parse_filter("off").filter, false);
    boost::asio::io_context ctx;
    auto [tx, rx] = create_peer_queue();
    // A payload of range(0) bytes, 200 or 4096; a fresh copy is moved into the message each
    // iteration, so that allocation is timed too.
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    for (auto _ : state) {
        std::string copy = payload;  // stands for the freshly read frame
        benchmark::DoNotOptimize(try_send_to_peer(tx, PeerMessage::text(std::move(copy))));
        benchmark::DoNotOptimize(rx.try_receive());
    }
}
BENCHMARK(BM_PushAndTake)->Arg(200)->Arg(4096);

}  // namespace
