// The health and metrics endpoint of the real binary, over loopback.

#include "base/metrics.hpp"
#include "support/metrics_page.hpp"
#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace oskrel::test {
namespace {

// The exact reply the health server gives for any path it does not route elsewhere; tests compare
// whole replies byte for byte, so Content-Length 2 must match the two-byte body "OK".
const std::string OK_RESPONSE =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
// The text frame that both the App and the waiting Agent receive once a connect pairs them.
const std::string MATCHED = R"({"type":"matched"})";
// A fixed path; the promtool test checks it is executable before anything else and fails with an
// install hint if not.
constexpr const char* PROMTOOL = "/usr/bin/promtool";

// Builds a 200 reply in the same header order as OK_RESPONSE, with the length taken from the body,
// so "abc" yields "Content-Length: 3" and the result can be compared byte for byte.
std::string response(std::string_view content_type, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

/** What a client received, and whether the server ended the connection (rather than a time-out or reset). */
struct Reply {
    std::string bytes;
    // True only when recv returned 0; the 10-second receive time-out and errors such as a reset
    // both leave it false.
    bool closed_by_server = false;
};

/** A blocking loopback client that tells a server close apart from a time-out. */
class RawClient {
public:
    // A failed connect is recorded in connected_ rather than thrown, so callers must check
    // connected() before trusting a reply.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without this time-out, read_reply would block forever on a server that never closes;
        // with it, such a server shows up as closed_by_server false.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The descriptor is closed even when connect failed; copying is deleted so that two objects
    // never close the same descriptor.
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // Loops because one send may write only part of the buffer; MSG_NOSIGNAL keeps a peer that
    // already closed from raising SIGPIPE in the test process.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Accumulates everything up to end of stream; because the server closes after each response,
    // the bytes up to EOF are the whole reply.
    Reply read_reply() {
        Reply reply;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                reply.closed_by_server = n == 0;
                return reply;
            }
            reply.bytes.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Opens one connection per request; EXPECT rather than ASSERT because the helper returns a value,
// and on a failed connect the send and recv fail and the reply comes back empty.
Reply exchange(std::uint16_t port, std::string_view request) {
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_reply();
}

// Splits on '\n' and drops the separators, keeping any '\r'; "x\ny\n" gives {"x","y"} with no
// empty last entry, while "a\n\nb" gives {"a","","b"}.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// Whole-line equality, so "relay_active_agents 2" does not match a line reading
// "relay_active_agents 20".
bool has_line(std::string_view text, std::string_view line) {
    for (const auto& l : split_lines(text))
        if (l == line) return true;
    return false;
}

class HealthEndpoint : public testing::Test {
protected:
    void SetUp() override {
        // A port of 0 means the relay never reported a signaling listener.
        port = relay.signaling_port();
        ASSERT_NE(port, 0);
        // Waiting here means a test's first health request does not race the server's startup.
        ASSERT_TRUE(relay.wait_health_ready());
    }

    /** An Agent registered with the raw JSON text of its token, once the relay says it waits. */
    std::unique_ptr<WsClient> agent(std::string_view json_token, std::string_view ip, std::string_view logged_prefix) {
        auto c = std::make_unique<WsClient>(port, ip);
        EXPECT_TRUE(c->open());
        // From here on: an earlier Agent's line may show the same prefix.
        const std::size_t seen = relay.lines().size();
        // The token is pasted into the JSON unescaped, so callers pass it already escaped;
        // R"(\"quoted-key)" registers a key that begins with a quote character.
        c->send_text(R"({"type":"register","token":")" + std::string(json_token) + R"("})");
        EXPECT_TRUE(relay.wait_for_line("waiting for peer (token " + std::string(logged_prefix),
                                        std::chrono::seconds(10), seen));
        return c;
    }

    // Each test gets a fresh relay on an OS-chosen port; the debug level is needed for the
    // "waiting for peer" and probe lines these tests wait on.
    RelayProcess relay{{.args = {"127.0.0.1:0"}, .env = {{"RELAY_LOG", "debug"}}}};
    std::uint16_t port = 0;
};

TEST_F(HealthEndpoint, RoutesByPathPrefixAndClosesAfterEveryResponse) {
    // A fresh relay has counted nothing and has no one registered.
    const std::string metrics_page = render_metrics(MetricsRegistry{}, 0, 0, {});
    const std::string empty_listing =
        response("text/plain", "Active agents: 0\nActive apps:   0\nAgent tokens (first 8 chars):\n\n");
    // Holds a reference so the loop can tell metrics cases apart by the address of their expected
    // value rather than by comparing contents.
    struct Case {
        std::string request;
        const std::string& expected;
    };
    // Per these cases, routing ignores the method and matches case-sensitive path prefixes:
    // "/metricsfoo" and "/debug/connections/1" are routed, while "/Metrics", "metrics" and
    // "/debug/connection" get the plain OK.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", OK_RESPONSE},
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", OK_RESPONSE},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", metrics_page},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", metrics_page},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", metrics_page},
        {"GET /metrics?name=x HTTP/1.1\r\n\r\n", metrics_page},
        {"GET /metricsfoo HTTP/1.1\r\n\r\n", metrics_page},
        {"GET /Metrics HTTP/1.1\r\n\r\n", OK_RESPONSE},
        {"GET metrics HTTP/1.1\r\n\r\n", OK_RESPONSE},
        {"GET /debug/connection HTTP/1.1\r\n\r\n", OK_RESPONSE},
        {"GET /debug/connections HTTP/1.1\r\n\r\n", empty_listing},
        {"GET /debug/connections/1 HTTP/1.1\r\n\r\n", empty_listing},
        {"DELETE /no/such/thing HTTP/1.1\r\n\r\n", OK_RESPONSE},
        {"BREW /metrics", metrics_page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        const Reply reply = exchange(relay.health_port(), c.request);
        // The relay's own families exactly; the process figures after them vary by scrape.
        if (&c.expected == &metrics_page) {
            EXPECT_TRUE(is_metrics_response(reply.bytes, metrics_page));
        } else {
            EXPECT_EQ(reply.bytes, c.expected);
        }
        // Every case, whether routed or not, must end with the server closing the connection.
        EXPECT_TRUE(reply.closed_by_server);
    }
}

TEST_F(HealthEndpoint, ListingAndGaugesShowTwoAgentsAndOneApp) {
    // The logged prefix is the key's first 8 characters followed by "...)", so "alpha-key-1"
    // appears as "alpha-ke...)".
    const auto alpha = agent("alpha-key-1", "198.51.100.1", "alpha-ke...)");
    const auto bravo = agent("bravo-key-2", "198.51.100.2", "bravo-ke...)");
    WsClient app(port, "198.51.100.3");
    app.send_text(R"({"type":"connect","token":"alpha-key-1"})");
    // Waiting for the match ensures the App is counted before the listing and the gauges are read.
    ASSERT_TRUE(relay.wait_for_line(" matched (token alpha-ke...)"));

    const Reply listing = exchange(relay.health_port(), "GET /debug/connections HTTP/1.1\r\n\r\n");
    const auto body_at = listing.bytes.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string body = listing.bytes.substr(body_at + 4);
    // Rebuilding the reply from its own body checks both the headers and that Content-Length
    // equals the body size.
    EXPECT_EQ(listing.bytes, response("text/plain", body));
    EXPECT_TRUE(body.ends_with("\n") && !body.ends_with("\n\n")) << body;
    auto lines = split_lines(body);
    // Three header lines plus one line per Agent.
    ASSERT_EQ(lines.size(), 5u) << body;
    EXPECT_EQ(lines[0], "Active agents: 2");
    EXPECT_EQ(lines[1], "Active apps:   1");
    EXPECT_EQ(lines[2], "Agent tokens (first 8 chars):");
    std::sort(lines.begin() + 3, lines.end());  // the store's order is not fixed
    EXPECT_EQ(lines[3], "  - alpha-ke");
    EXPECT_EQ(lines[4], "  - bravo-ke");

    const std::string page = http_get_body(relay.health_port(), "/metrics");
    EXPECT_TRUE(has_line(page, "relay_active_agents 2"));
    EXPECT_TRUE(has_line(page, "relay_active_apps 1"));
    // Token labels carry only the same 8-character prefix that the listing shows.
    EXPECT_TRUE(has_line(page, R"(relay_agent_token{token="alpha-ke"} 1)"));
    EXPECT_TRUE(has_line(page, R"(relay_agent_token{token="bravo-ke"} 1)"));
}

TEST_F(HealthEndpoint, AgentsWhoseKeysShareAPrefixAreOneSeriesCountingThem) {
    const auto first = agent("twinpref-one", "198.51.100.21", "twinpref...)");
    const auto second = agent("twinpref-two", "198.51.100.22", "twinpref...)");
    const auto third = agent("loner-key", "198.51.100.23", "loner-ke...)");
    const std::string page = http_get_body(relay.health_port(), "/metrics");
    // Both keys share the prefix "twinpref", so they collapse into one series whose value is 2.
    EXPECT_TRUE(has_line(page, R"(relay_agent_token{token="twinpref"} 2)")) << page;
    EXPECT_TRUE(has_line(page, R"(relay_agent_token{token="loner-ke"} 1)")) << page;
    const auto lines = split_lines(page);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("relay_agent_token{"); }),
              2)
        << page;
    // The listing still names every Agent.
    const std::string listing = http_get_body(relay.health_port(), "/debug/connections");
    const auto listed = split_lines(listing);
    // Unlike the metrics, the listing keeps one line per Agent, even when the prefixes are
    // identical.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "  - twinpref"), 2) << listing;
}

TEST_F(HealthEndpoint, SilentClientIsAnsweredOkAndClosed) {
    RawClient client(relay.health_port());
    ASSERT_TRUE(client.connected());
    // Nothing was sent, yet the server must answer OK; closed_by_server separates its close from
    // the client's own 10-second time-out.
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.bytes, OK_RESPONSE);
    EXPECT_TRUE(reply.closed_by_server);
}

TEST_F(HealthEndpoint, BareMethodIsTheRootPathAndIsLogged) {
    RawClient client(relay.health_port());
    ASSERT_TRUE(client.connected());
    client.send("GET");
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.bytes, OK_RESPONSE);
    EXPECT_TRUE(reply.closed_by_server);
    const std::string probe = "Health/metrics probe from 127.0.0.1:" + std::to_string(client.local_port()) + " → ";
    const auto line = relay.wait_for_line(probe);
    ASSERT_TRUE(line);
    // A bare method with no path is logged as the root path "/" at debug level.
    EXPECT_TRUE(line->ends_with(" DEBUG oskrel_relay] " + probe + "/")) << *line;
}

TEST_F(HealthEndpoint, RequestThatIsNotUtf8IsAnsweredOkWhateverThePath) {
    for (std::string_view bad : {"\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        // The malformed bytes sit in a header, yet even the /metrics path falls back to the plain
        // OK.
        const Reply reply =
            exchange(relay.health_port(), "GET /metrics HTTP/1.1\r\nX-Bad: " + std::string(bad) + "\r\n\r\n");
        EXPECT_EQ(reply.bytes, OK_RESPONSE);
        EXPECT_TRUE(reply.closed_by_server);
    }
}

TEST_F(HealthEndpoint, ExpositionWithEscapedTokenLabelsPassesPromtool) {
    ASSERT_EQ(::access(PROMTOOL, X_OK), 0)
        << PROMTOOL << " is missing: install Debian's 'prometheus' package to check the exposition text";
    const auto quoted = agent(R"(\"quoted-key)", "198.51.100.11", "\"quoted-...)");
    const auto backslash = agent(R"(back\\slash-key)", "198.51.100.12", "back\\sla...)");
    // Only "nl" is waited for, since the logged prefix of this key is checked no further.
    const auto newline = agent(R"(nl\nkey)", "198.51.100.13", "nl");

    const std::string page = http_get_body(relay.health_port(), "/metrics");
    EXPECT_TRUE(has_line(page, R"(relay_agent_token{token="\"quoted-"} 1)")) << page;
    EXPECT_TRUE(has_line(page, R"(relay_agent_token{token="back\\sla"} 1)")) << page;
    // The expected label escapes the line feed as \n, so the series stays on one line.
    EXPECT_TRUE(has_line(page, R"(relay_agent_token{token="nl\nkey"} 1)")) << page;

    const auto path = std::filesystem::temp_directory_path() /
                      ("relay-metrics-" + std::to_string(::getpid()) + "-" + std::to_string(port) + ".txt");
    std::ofstream(path, std::ios::binary) << page;
    // The page is fed on stdin, and stderr is merged so that promtool's complaints appear in the
    // failure message.
    const std::string command = std::string(PROMTOOL) + " check metrics < '" + path.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // pclose returns a wait status, so the exit code is read only after WIFEXITED confirms a
    // normal exit.
    const int status = ::pclose(pipe);
    std::filesystem::remove(path);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\n--- checked text ---\n" << page;
}

TEST(HealthAddressInUse, WarnsAndTheSignalingSideStillPairs) {
    // HeldPort keeps the address bound, so the relay's attempt to bind its health server there
    // fails.
    const HeldPort held;
    const std::string& health = held.address();

    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_HEALTH_ADDR", health}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0);
    // The message includes the OS error text and number for EADDRINUSE, as the relay formats it.
    const std::string warning = "Failed to bind health server on " + health + ": Address already in use (os error 98)";
    const auto line = relay.wait_for_line(warning);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with(" WARN  oskrel_relay] " + warning)) << *line;

    WsClient agent(port, "198.51.100.21");
    agent.send_text(R"({"type":"register","token":"in-use-key"})");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token in-use-k...)"));
    WsClient app(port, "198.51.100.22");
    app.send_text(R"({"type":"connect","token":"in-use-key"})");
    // Pairing still works on the signaling side, and both peers receive the same matched frame.
    EXPECT_EQ(app.receive(), text(MATCHED));
    EXPECT_EQ(agent.receive(), text(MATCHED));
    // No line may claim the health server is listening, since its bind failed.
    for (const auto& l : relay.lines()) EXPECT_EQ(l.find("Health/metrics server listening"), std::string::npos) << l;
}

}  // namespace
}  // namespace oskrel::test
