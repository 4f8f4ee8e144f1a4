// Load generator for a running relay (loopback only): pairs Agents and Apps,
// pushes p2p_ texts through each pair and reports throughput, round-trip
// latency and, given the relay's pid, its resident memory per connection.
//
//   relay_load PORT [PAIRS] [MESSAGES_PER_PAIR] [PAYLOAD_BYTES] [RELAY_PID]

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Ws = websocket::stream<tcp::socket>;

std::unique_ptr<Ws> connect(net::io_context& ctx, std::uint16_t port, const std::string& ip) {
    auto ws = std::make_unique<Ws>(ctx);
    ws->next_layer().connect({net::ip::address_v4::loopback(), port});
    ws->set_option(websocket::stream_base::decorator([ip](websocket::request_type& req) { req.set("x-real-ip", ip); }));
    ws->handshake("127.0.0.1", "/");
    return ws;
}

std::string read_text(Ws& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
}

long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Distinct client IPs keep every pair inside the per-IP connection limit.
std::string client_ip(int n) { return fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: relay_load PORT [PAIRS] [MESSAGES_PER_PAIR] [PAYLOAD_BYTES] [RELAY_PID]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int pairs = argc > 2 ? std::stoi(argv[2]) : 50;
    const int messages = argc > 3 ? std::stoi(argv[3]) : 2000;
    const std::size_t payload = argc > 4 ? std::stoul(argv[4]) : 200;
    const int pid = argc > 5 ? std::stoi(argv[5]) : 0;

    net::io_context ctx;
    const long rss_before = pid ? rss_kib(pid) : -1;
    std::vector<std::pair<std::unique_ptr<Ws>, std::unique_ptr<Ws>>> sessions;
    for (int i = 0; i < pairs; ++i) {
        const std::string key = fmt::format("load-key-{}", i);
        auto agent = connect(ctx, port, client_ip(2 * i));
        agent->write(net::buffer(fmt::format(R"({{"type":"register","token":"{}"}})", key)));
        // Give the registration a head start; the App otherwise races it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto app = connect(ctx, port, client_ip(2 * i + 1));
        app->write(net::buffer(fmt::format(R"({{"type":"connect","token":"{}"}})", key)));
        if (read_text(*app) != R"({"type":"matched"})" || read_text(*agent) != R"({"type":"matched"})") {
            fmt::print(stderr, "pair {} did not match\n", i);
            return 1;
        }
        sessions.emplace_back(std::move(agent), std::move(app));
    }
    if (pid) {
        const long rss_paired = rss_kib(pid);
        fmt::print("relay RSS: {} KiB before, {} KiB with {} pairs ({:.1f} KiB per connection)\n", rss_before,
                   rss_paired, pairs, double(rss_paired - rss_before) / (2.0 * pairs));
    }

    // Each pair: the App sends, the Agent echoes back; one thread per pair.
    std::string body(payload > 40 ? payload - 40 : 0, 'x');
    const std::string message = fmt::format(R"({{"type":"p2p_load","pad":"{}"}})", body);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(pairs));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < pairs; ++i) {
        threads.emplace_back([&, i] {
            auto& [agent, app] = sessions[static_cast<std::size_t>(i)];
            auto& lat = latencies[static_cast<std::size_t>(i)];
            lat.reserve(static_cast<std::size_t>(messages));
            for (int m = 0; m < messages; ++m) {
                const auto t0 = Clock::now();
                app->text(true);
                app->write(net::buffer(message));
                const std::string got = read_text(*agent);
                agent->text(true);
                agent->write(net::buffer(got));
                read_text(*app);
                lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double relayed = 2.0 * pairs * messages;
    fmt::print("{} pairs x {} round trips of {} bytes: {:.0f} relayed messages/s, round trip p50 {:.0f} us, "
               "p99 {:.0f} us\n",
               pairs, messages, message.size(), relayed / seconds, all[all.size() / 2], all[all.size() * 99 / 100]);
    for (auto& [agent, app] : sessions) {
        boost::system::error_code ec;
        app->close(websocket::close_code::normal, ec);
        agent->close(websocket::close_code::normal, ec);
    }
    return 0;
}
