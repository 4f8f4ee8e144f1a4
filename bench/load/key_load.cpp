// Measures what huge routing keys cost a running relay (loopback only):
// resident memory while Agents with such keys wait, and the round trip of
// small frames on a pair with a huge key next to a pair with a short one.
//
//   key_load PORT HEALTH_PORT RELAY_PID [KEY_MIB] [IDLE_AGENTS] [FRAMES]

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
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

int next_ip = 1;

std::unique_ptr<Ws> connect(net::io_context& ctx, std::uint16_t port) {
    auto ws = std::make_unique<Ws>(ctx);
    ws->next_layer().connect({net::ip::address_v4::loopback(), port});
    // A fresh x-real-ip per connection keeps the per-IP limit out of the way.
    const std::string ip = fmt::format("10.77.{}.{}", next_ip / 250, next_ip % 250 + 1);
    ++next_ip;
    ws->set_option(websocket::stream_base::decorator([ip](websocket::request_type& req) { req.set("x-real-ip", ip); }));
    ws->handshake("127.0.0.1", "/");
    ws->read_message_max(0);
    // The relay refuses frames above 16 MiB; send large messages in 8 MiB pieces.
    ws->write_buffer_bytes(8 << 20);
    return ws;
}

std::string read_message(Ws& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
}

/** Sends the first message. */
void first_message(Ws& ws, const std::string& type, const std::string& key) {
    ws.text(true);
    ws.write(net::buffer(fmt::format(R"({{"type":"{}","token":"{}"}})", type, key)));
}

/** The number of registered Agents, from the health endpoint's listing. */
int agent_count(std::uint16_t health_port) {
    net::io_context ctx;
    tcp::socket socket(ctx);
    socket.connect({net::ip::address_v4::loopback(), health_port});
    net::write(socket, net::buffer(std::string_view("GET /debug/connections HTTP/1.1\r\n\r\n")));
    std::string response;
    boost::system::error_code ec;
    net::read(socket, net::dynamic_buffer(response), ec);
    const auto at = response.find("Active agents: ");
    return at == std::string::npos ? -1 : std::stoi(response.substr(at + 15));
}

/** Waits until `n` Agents are registered: their first messages have been read and acted on. */
void wait_for_agents(std::uint16_t health_port, int n) {
    while (agent_count(health_port) < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

/** Median round trip, in microseconds, of `frames` one-byte binary frames App → Agent. */
double median_round_trip(Ws& agent, Ws& app, int frames) {
    std::vector<double> us;
    app.binary(true);
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        app.write(net::buffer("x", 1));
        read_message(agent);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fmt::print(stderr, "usage: key_load PORT HEALTH_PORT RELAY_PID [KEY_MIB] [IDLE_AGENTS] [FRAMES]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const auto health_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    const int pid = std::stoi(argv[3]);
    const std::size_t key_mib = argc > 4 ? std::stoul(argv[4]) : 60;
    const int idle_agents = argc > 5 ? std::stoi(argv[5]) : 3;
    const int frames = argc > 6 ? std::stoi(argv[6]) : 300;

    net::io_context ctx;
    const long rss_start = rss_kib(pid);
    fmt::print("relay RSS at start: {} KiB\n", rss_start);

    std::vector<std::unique_ptr<Ws>> idle;
    for (int i = 0; i < idle_agents; ++i) {
        std::string key(key_mib << 20, 'a');
        key.back() = static_cast<char>('0' + i);
        idle.push_back(connect(ctx, port));
        first_message(*idle.back(), "register", key);
        wait_for_agents(health_port, i + 1);
        fmt::print("relay RSS with {} idle Agent(s) of {} MiB keys: {} KiB\n", i + 1, key_mib, rss_kib(pid));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fmt::print("relay RSS 1 s later: {} KiB ({:+} KiB from the start)\n", rss_kib(pid), rss_kib(pid) - rss_start);

    const std::string huge(key_mib << 20, 'h');
    auto huge_agent = connect(ctx, port);
    first_message(*huge_agent, "register", huge);
    wait_for_agents(health_port, idle_agents + 1);
    auto huge_app = connect(ctx, port);
    first_message(*huge_app, "connect", huge);
    read_message(*huge_app);
    read_message(*huge_agent);

    auto short_agent = connect(ctx, port);
    first_message(*short_agent, "register", "short-key");
    wait_for_agents(health_port, idle_agents + 2);
    auto short_app = connect(ctx, port);
    first_message(*short_app, "connect", "short-key");
    read_message(*short_app);
    read_message(*short_agent);

    const double short_before = median_round_trip(*short_agent, *short_app, frames);
    const auto t0 = Clock::now();
    const double huge_median = median_round_trip(*huge_agent, *huge_app, frames);
    const double huge_total = std::chrono::duration<double>(Clock::now() - t0).count();
    const double short_after = median_round_trip(*short_agent, *short_app, frames);
    fmt::print("{} one-byte frames on a {} MiB key: {:.2f} s in all, median round trip {:.1f} us\n", frames, key_mib,
               huge_total, huge_median);
    fmt::print("short key: median round trip {:.1f} us before, {:.1f} us after\n", short_before, short_after);
    fmt::print("relay RSS at the end: {} KiB\n", rss_kib(pid));
    return 0;
}
