// The health endpoint's pure parts, and one request answered in-process over
// loopback, where the bytes of the server's single read can be controlled.

#include "app/health.hpp"
#include "session/local_pairing.hpp"

#include "support/log_capture.hpp"
#include "support/metrics_page.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <thread>

namespace oskrel {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The exact liveness reply: Content-Length 2 is the byte count of the body "OK", and the
// connection is closed after it.
const std::string OK_RESPONSE =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";

TEST(RequestPath, IsTheSecondWhiteSpaceSeparatedWord) {
    struct Case {
        std::string_view request;
        std::string_view path;
    };
    // Separators are ASCII white space and Unicode white space such as the no-break, ideographic
    // and line separators. Runs of them collapse, and leading ones are skipped. Characters that
    // only look like separators do not split words, so the second word becomes "HTTP/1.1". Without
    // a second word the path is "/". Non-ASCII bytes inside a word are kept.
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "/health"},
        {"GET /path\r\n", "/path"},
        {" \t\r\n GET /lead HTTP/1.1", "/lead"},
        {"GET\t/tab\tHTTP/1.1", "/tab"},
        {"GET\r/cr\rHTTP/1.1", "/cr"},
        {"GET\n/lf\nHTTP/1.1", "/lf"},
        {"GET\v/vt", "/vt"},
        {"GET\f/ff", "/ff"},
        {"GET \t\r\n  /runs \r\n HTTP/1.1", "/runs"},
        {"GET\u00A0/nbsp HTTP/1.1", "/nbsp"},
        {"GET\u3000/ideographic\u3000HTTP/1.1", "/ideographic"},
        {"GET\u0085/nel", "/nel"},
        {"GET\u2028/line-sep", "/line-sep"},
        {"\u2003GET\u202F/narrow", "/narrow"},
        {"GET /ü/✓?q=€ HTTP/1.1", "/ü/✓?q=€"},
        {"one two three four", "two"},
        // Look like separators but are not Unicode white space.
        {"GET\u200B/zero-width HTTP/1.1", "HTTP/1.1"},
        {"GET\u180E/mongolian HTTP/1.1", "HTTP/1.1"},
        {"GET\x1c/file-sep HTTP/1.1", "HTTP/1.1"},
        {"GET", "/"},
        {"GET   \r\n", "/"},
        {" \u00A0 ", "/"},
        {"", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.request)));
        EXPECT_EQ(request_path(c.request), c.path);
    }
}

TEST(RouteHealthRequest, PageIsChosenByThePathPrefixOfWellFormedText) {
    using enum HealthPage;
    struct Case {
        std::string_view request;
        HealthPage page;
        std::string_view path;
    };
    // The page is chosen by a case-sensitive prefix of the path, so "/metricsfoo" is metrics and
    // "/Metrics" is liveness. The method is not checked. The path reported is request_path's
    // result even for liveness. One invalid UTF-8 byte anywhere makes the whole request count as
    // empty, giving liveness and "/".
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\n\r\n", metrics, "/metrics"},
        {"GET /metrics/anything?x=1 HTTP/1.1", metrics, "/metrics/anything?x=1"},
        {"GET /metricsfoo HTTP/1.1", metrics, "/metricsfoo"},
        {"POST /metrics HTTP/1.1", metrics, "/metrics"},
        {"GET\u00A0/debug/connections\u3000HTTP/1.1", connections, "/debug/connections"},
        {"GET /debug/connections?all HTTP/1.1", connections, "/debug/connections?all"},
        {"GET /debug/connection HTTP/1.1", liveness, "/debug/connection"},
        {"GET /Metrics HTTP/1.1", liveness, "/Metrics"},
        {"GET /health/metrics HTTP/1.1", liveness, "/health/metrics"},
        {"/metrics HTTP/1.1", liveness, "HTTP/1.1"},
        {"/metrics\r\n", liveness, "/"},
        // Anything but UTF-8 counts as an empty request, wherever the bad byte is.
        {"GET /metrics\xff HTTP/1.1", liveness, "/"},
        {"GET /metrics HTTP/1.1\r\nX: \xC3", liveness, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.request)));
        const HealthRoute route = route_health_request(c.request);
        EXPECT_EQ(route.page, c.page);
        EXPECT_EQ(route.path, c.path);
    }
}

TEST(HealthResponse, HeadCarriesThePagesTypeAndTheBodysByteLength) {
    struct Case {
        HealthPage page;
        std::string_view body;
        std::string_view response;
    };
    // Content-Length counts bytes, not characters. "relay_errors_total 0\n" is 18 + 1 + 1 + 1 = 21
    // bytes. "  - ü\n" is 7 bytes because the ü takes two bytes in UTF-8. Only the metrics page
    // gets the versioned text type.
    const Case cases[] = {
        {HealthPage::liveness, "OK", OK_RESPONSE},
        {HealthPage::metrics, "relay_errors_total 0\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 21\r\n"
         "Connection: close\r\n\r\nrelay_errors_total 0\n"},
        {HealthPage::connections, "  - \u00fc\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\n  - \u00fc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        EXPECT_EQ(health_response(c.page, c.body), c.response);
    }
}

TEST(RenderConnections, ListsCountsAndPrefixesInListOrder) {
    struct Case {
        std::size_t agents;
        std::size_t apps;
        std::vector<std::string> prefixes;
        std::string_view text;
    };
    const Case cases[] = {
        {2, 1, {"zulu-key", "alpha-ke"},
         "Active agents: 2\nActive apps:   1\nAgent tokens (first 8 chars):\n  - zulu-key\n  - alpha-ke\n"},
        {0, 0, {}, "Active agents: 0\nActive apps:   0\nAgent tokens (first 8 chars):\n\n"},
        {1, 0, {"\"q\\x"}, "Active agents: 1\nActive apps:   0\nAgent tokens (first 8 chars):\n  - \"q\\x\n"},
        // A key cannot add lines of its own or reach the operator's terminal.
        {2, 0, {"a\n  - b", "\r\x1b[2Kz\x7f"},
         "Active agents: 2\nActive apps:   0\nAgent tokens (first 8 chars):\n  - a\\n  - b\n  - \\r\\x1b[2Kz\\u{7f}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(render_connections(c.agents, c.apps, c.prefixes), c.text);
    }
}

/** One request answered by `handle_health_request` on a runtime worker, the client on this thread. */
class HealthRequest : public testing::Test {
protected:
    // The runtime has a single worker, and `handle` runs the handler on its context 0.
    void SetUp() override { runtime.start(); }
    void TearDown() override { runtime.stop(); }

    struct Reply {
        std::string bytes;
        bool closed = false;  // the server ended its side (not a time-out or reset)
    };

    /** A connected client and the server's end, not yet handled. */
    struct Connection {
        tcp::socket client;
        tcp::socket server;
        tcp::endpoint peer;
    };

    // Binds a free port on `host`. The client socket belongs to client_ctx, while the server's end
    // belongs to the runtime's context so that the handler can run there. The connect completes
    // through the backlog before the accept fills in `peer`.
    Connection connect(const net::ip::address& host = net::ip::address_v4::loopback()) {
        tcp::acceptor acceptor(client_ctx, {host, 0});
        Connection c{tcp::socket(client_ctx), tcp::socket(runtime.context(0)), {}};
        c.client.connect(acceptor.local_endpoint());
        acceptor.accept(c.server, c.peer);
        return c;
    }

    /**
     * Sends `request` and waits until all of it is queued at the server, so
     * that the handler's single read sees everything up to its buffer size.
     */
    void send_before_read(Connection& c, std::string_view request) {
        net::write(c.client, net::buffer(request));
        // Polls for up to 1000 × 5 ms = 5 s until the bytes readable without blocking reach the
        // request's size. The ASSERT only returns from this helper, so callers go on after a
        // failure.
        for (int i = 0; i < 1000 && c.server.available() < request.size(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_GE(c.server.available(), request.size());
    }

    void handle(Connection& c) {
        // The server socket is moved into the handler, which leaves c.server empty afterwards.
        // use_future turns the coroutine's completion into a future.
        auto done = net::co_spawn(runtime.context(0),
                                  handle_health_request(std::move(c.server), c.peer, pairing, metrics), net::use_future);
        // The bounded wait makes a hung handler fail the test instead of hanging it. get()
        // rethrows anything the coroutine threw.
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
    }

    static Reply read_reply(tcp::socket& client) {
        // Plain recv with a receive time-out: Asio's blocking read would wait past it.
        const int fd = client.native_handle();
        // With a 10 s receive time-out, recv returns -1 on a time-out or a reset and 0 on an
        // orderly close. Only the 0 case marks `closed`.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Reply reply;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                reply.closed = n == 0;
                return reply;
            }
            reply.bytes.append(buf, static_cast<std::size_t>(n));
        }
    }

    Reply exchange(std::string_view request) {
        Connection c = connect();
        send_before_read(c, request);
        handle(c);
        return read_reply(c.client);
    }

    static std::string probe_line(const tcp::socket& client, std::string_view host, std::string_view path) {
        // The server sees the client's local port as the peer port, so the expected log line is
        // built from it.
        return "Health/metrics probe from " + std::string(host) + ":" + std::to_string(client.local_endpoint().port()) +
               " → " + std::string(path);
    }

    test::LogCapture log;
    Runtime runtime{1};
    net::io_context client_ctx;
    std::shared_ptr<MetricsRegistry> metrics = std::make_shared<MetricsRegistry>();
    std::shared_ptr<session::LockedSessionStore> store = std::make_shared<session::LockedSessionStore>();
    // The pairing is built on the shared session store, and the handler receives it together with
    // the metrics registry.
    std::shared_ptr<session::LocalPairing> pairing = std::make_shared<session::LocalPairing>(store);
};

/** `head` padded with ASCII to `size - tail.size()` bytes, then `tail`. */
std::string padded(std::string_view head, std::size_t size, std::string_view tail) {
    // `size` must be at least head.size() + tail.size(). For example, the head below is 30 bytes,
    // so padded(head, 1024, "\xC3\xA9") is 30 bytes of head, 992 'a's and a 2-byte tail.
    std::string out(head);
    out.append(size - head.size() - tail.size(), 'a');
    out += tail;
    return out;
}

TEST_F(HealthRequest, OnlyTheFirst1024BytesAreJudgedAndMustBeUtf8) {
    // The counter is raised before rendering, so the expected page includes it.
    metrics->relay_handshakes_total.add(3);
    const std::string metrics_page = render_metrics(*metrics, 0, 0, {});
    const std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: ";
    struct Case {
        const char* name;
        std::string request;
        const std::string& response;
    };
    // The straddling case cuts the character at byte 1024, leaving a lone lead byte, so it gets
    // the liveness reply. The 3000-byte case shows that bytes past 1024 are never judged.
    const Case cases[] = {
        {"1024 bytes ending in a whole two-byte character", padded(head, 1024, "\xC3\xA9"), metrics_page},
        {"1024 bytes ending in the lead byte of a two-byte character", padded(head, 1024, "\xC3"), OK_RESPONSE},
        {"1024 bytes ending in two bytes of a three-byte character", padded(head, 1024, "\xE2\x82"), OK_RESPONSE},
        {"a two-byte character straddling byte 1024", padded(head, 1025, "\xC3\xA9"), OK_RESPONSE},
        {"valid text well beyond 1024 bytes", padded(head, 3000, "\r\n\r\n"), metrics_page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = exchange(c.request);
        // The relay's own families exactly; the process figures after them vary by scrape.
        if (&c.response == &metrics_page) {
            EXPECT_TRUE(test::is_metrics_response(reply.bytes, metrics_page));
        } else {
            EXPECT_EQ(reply.bytes, c.response);
        }
    }
}

TEST_F(HealthRequest, SilentClientIsAnsweredOkAndClosedAfterTheReadLimit) {
    Connection c = connect();
    // No bytes are sent, yet the handler still answers with the liveness reply, closes, and logs
    // the path "/". It does all of this within the 10 s that `handle` waits.
    handle(c);
    const Reply reply = read_reply(c.client);
    EXPECT_EQ(reply.bytes, OK_RESPONSE);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(log.count(probe_line(c.client, "127.0.0.1", "/")), 1u);
}

TEST_F(HealthRequest, IPv6PeerIsLoggedInBracketsWithThePath) {
    Connection c = connect(net::ip::address_v6::loopback());
    send_before_read(c, "GET /health?x HTTP/1.1\r\n\r\n");
    handle(c);
    const Reply reply = read_reply(c.client);
    EXPECT_EQ(reply.bytes, OK_RESPONSE);
    EXPECT_TRUE(reply.closed);
    // An IPv6 peer is logged in brackets, and the path keeps its query string.
    EXPECT_EQ(log.count(probe_line(c.client, "[::1]", "/health?x")), 1u);
}

TEST_F(HealthRequest, PathIsLoggedWithControlsEscapedAndCut) {
    struct Case {
        std::string path;
        std::string logged;
    };
    const Case cases[] = {
        {"/plain?x=1", "/plain?x=1"},
        {"/\x1b[2K\x1b[1A", R"(/\x1b[2K\x1b[1A)"},
        {"/" + std::string(600, 'p'), "/" + std::string(127, 'p') + "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Connection conn = connect();
        send_before_read(conn, "GET " + c.path + " HTTP/1.1\r\n\r\n");
        handle(conn);
        EXPECT_EQ(read_reply(conn.client).bytes, OK_RESPONSE);
        const std::string expected = probe_line(conn.client, "127.0.0.1", c.logged);
        EXPECT_EQ(log.count(expected), 1u);
    }
}

TEST_F(HealthRequest, ResetPeerEndsTheRequestQuietlyWithItsDebugLine) {
    Connection c = connect();
    const std::string expected = probe_line(c.client, "127.0.0.1", "/");
    // A zero linger time makes close() send a reset instead of an orderly close.
    c.client.set_option(net::socket_base::linger(true, 0));
    c.client.close();  // sends a reset: the read fails and so will the write
    pollfd p{c.server.native_handle(), POLLIN, 0};
    // Waiting until the server's socket is readable ensures the reset has arrived before the
    // handler's read starts.
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    handle(c);
    EXPECT_EQ(log.count(expected), 1u);
    // The reset must end the request with only its probe line. No line in the log may contain
    // ERROR.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

}  // namespace
}  // namespace oskrel
