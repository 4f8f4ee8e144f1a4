// The accept loop and connection task in-process, on loopback.

#include "signaling/accept_loop.hpp"

#include "base/listeners.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>

#include <thread>

namespace oskrel::signaling {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

TEST(AcceptLoop, CountsEveryAcceptedTcpConnectionBeforeAnyHandshake) {
    Runtime runtime{2};
    runtime.start();
    auto listener = test::run_on(runtime.context(0), bind_listener(runtime, runtime.context(0), "127.0.0.1:0"));
    ASSERT_TRUE(listener);
    const auto endpoint = listener->local_endpoint();
    auto metrics = std::make_shared<MetricsRegistry>();
    net::co_spawn(runtime.context(0), accept_loop(runtime, std::move(*listener), Services{metrics}), net::detached);

    net::io_context client_ctx;
    for (int i = 0; i < 3; ++i) {
        tcp::socket bare(client_ctx);
        bare.connect(endpoint);  // connect and close without a byte
    }
    // Bounded wait for the loop to catch up.
    for (int i = 0; i < 500 && metrics->relay_connections_total.get() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(metrics->relay_connections_total.get(), 3u);
    runtime.stop();
}

}  // namespace
}  // namespace oskrel::signaling
