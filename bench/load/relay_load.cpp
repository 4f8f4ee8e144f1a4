// Load generator for the relay and the floor (loopback only). One thread,
// one epoll set, every socket non-blocking: it has to outrun the floor on a
// core of its own, so messages bound for one socket in one batch of events
// leave in one write, and received frames are only read as far as their
// sequence number.
//
//   relay_load --scenario NAME --mode ws|wss|floor --port N --pid SERVER_PID [--option value]...
//
// Scenarios: oneway, twoway, latency, pairing, idle, binary64k, nodedeath
// (see bench/README.md). Each prints one `RESULT key=value ...` line on stdout and
// progress on stderr; the exit status is 1 when a message was lost or came
// out of order, a connection failed, or the time limit cut the run short.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Size of rbuf_, the one receive buffer shared by every connection; a plain recv takes at most
// this much per readiness event.
constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr int EVENT_BATCH = 512;
// Caps SSL_read calls per event, so one busy TLS socket cannot hold up the others; whatever is
// left is picked up through tls_again_ on the next loop turn.
constexpr int TLS_READS_PER_EVENT = 64;
// If the buffered upgrade response grows past this with no blank line yet, the connection fails.
constexpr std::size_t UPGRADE_HEAD_MAX = 8192;
// connect_socket tries at most this many local ports, and only moves on after EADDRINUSE or
// EADDRNOTAVAIL.
constexpr int CONNECT_ATTEMPTS = 64;
// Every text data message starts with these bytes and then the decimal sequence number; on_payload
// uses the prefix to tell data apart from server notices.
constexpr std::string_view TEXT_PREFIX = R"({"type":"p2p_x","seq":)";
// Accepted only as the whole payload of a text frame while waiting: the length is compared as well
// as the bytes.
constexpr std::string_view MATCHED = R"({"type":"matched"})";
// node_death expects this at an Agent whose App was on the killed server, and AGENT_GONE at an App
// whose Agent was.
constexpr std::string_view PEER_GONE = R"({"type":"peer_gone"})";
constexpr std::string_view AGENT_GONE = R"({"type":"agent_gone"})";

// In floor mode each side sends a token line and waits for "M\n", and data frames pass through
// unchanged, so they arrive still masked and parse unmasks them with their own key.
enum class Mode { ws, wss, floor };

/** Command-line settings; every count has a default sized for the comparison script. */
struct Options {
    std::string scenario;
    Mode mode = Mode::ws;
    std::string target = "relay";
    std::uint16_t port = 0;      // where Agents connect
    std::uint16_t app_port = 0;  // where Apps connect; 0 is `port`
    std::vector<int> pids;       // the servers, whose CPU is summed
    int nats_pid = 0;            // a broker between servers, counted apart
    int kill_pid = 0;            // the server that nodedeath kills
    // Pairs in the whole scenario; concurrency caps how many are being set up at the same moment.
    int pairs = 0;
    int concurrency = 0;
    // Messages in flight per pair and direction in the throughput scenarios: each received one
    // lets the sender send another.
    int window = 0;
    long messages = 0;  // in total, over all pairs and directions
    // Payload bytes of each data message; main refuses values below 48.
    std::size_t size = 0;
    // Messages per second over all pairs, latency scenario only.
    double rate = 20000;
    double seconds = 5;      // length of the latency run
    double max_seconds = 120;  // hard limit for the whole scenario
    // First of the consecutive numbers open_conn gives out, one per connection, which become both
    // the client IP and the mask key.
    std::uint32_t ip_base = 0;
};

/** Server CPU (user + system) and resident memory, read from /proc. */
struct ServerStats {
    int pid;

    // Counting from 3 at the field after the last ')', the loop reaches fields 14 and 15, utime
    // and stime in clock ticks; nullopt when no ')' was read, which main uses to tell that the
    // process does not exist.
    std::optional<double> cpu_seconds() const {
        std::ifstream f(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The command name may hold spaces and parentheses; fields resume after the last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        // close + 2 skips the ')' and the space after it.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }

    // stol skips the spaces after "VmRSS:" and stops at " kB"; -1 when no such line was read.
    long rss_kib() const {
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

/** CPU of every measured process at one moment. */
struct CpuSample {
    // One entry per pid, in the order of o_.pids; an unreadable one makes servers_cpu return -1.
    std::vector<std::optional<double>> servers;
    std::optional<double> nats;
};

// WebSocket connections go upgrading, then registering (Agents only), waiting and ready; floor
// connections start at waiting. closed is final, and every handler checks for it first.
enum class Phase { upgrading, registering, waiting, ready, closed };

struct Pair;

/** One client socket. Lives until the scenario ends, so a stale epoll event finds it closed, not freed. */
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    Pair* pair = nullptr;
    bool agent = false;
    // Set from agent == swapped: an unswapped Agent uses `port` and an unswapped App the App port,
    // a swapped pair the other way round.
    bool on_app_port = false;
    bool told_gone = false;  // got peer_gone or agent_gone
    Phase phase = Phase::upgrading;
    // True until the first writable or error event confirms the non-blocking connect; flush writes
    // nothing before then.
    bool connecting = true;
    bool out_blocked = false;  // waiting for EPOLLOUT
    bool dirty = false;        // queued for the end-of-batch flush
    // The mask last given to epoll_ctl, so update_interest only makes the call when it changes.
    std::uint32_t interest = 0;
    // Key for every frame this connection sends, taken from its number in open_conn.
    std::uint8_t mask[4] = {};
    std::string in;  // the unfinished tail of what was read
    std::string out;
    std::size_t out_at = 0;
};

/** Direction 0 runs App to Agent, direction 1 Agent to App. */
struct Pair {
    int index = 0;
    bool swapped = false;  // the Agent on the App port and the App on the Agent port
    std::string token;
    Conn* agent = nullptr;
    Conn* app = nullptr;
    // Per direction: sent counts messages queued, target how many to send, and next_seq the
    // sequence number the receiver expects next.
    std::uint64_t sent[2] = {};
    std::uint64_t received[2] = {};
    std::uint64_t next_seq[2] = {};
    std::uint64_t target[2] = {};
    // Set once by fail, which counts the pair in broken_ that one time.
    bool broken = false;
    // Set once on_matched sees both sides ready; counted once in ready_pairs_.
    bool ready = false;
};

// Uses the low 24 bits of n; for example n = (1 << 20) + 5 gives 10.16.0.5.
std::string client_ip(std::uint32_t n) { return fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255); }

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Picks index floor(q * (n - 1)) and reorders v partly: for 1000 values q = 0.99 gives index 989,
// q = 1.0 the largest, q = 0 the smallest; empty gives 0.
double percentile(std::vector<float>& v, double q) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

class Load {
public:
    // server_ is the first pid, whose memory idle reports.
    explicit Load(Options o) : o_(std::move(o)), server_{o_.pids.front()}, rbuf_(READ_CHUNK) {
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (o_.mode == Mode::wss) {
            tls_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_min_proto_version(tls_, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(tls_, TLS1_3_VERSION);
            // A self-signed loopback certificate: there is nothing to verify against.
            SSL_CTX_set_verify(tls_, SSL_VERIFY_NONE, nullptr);
            // Partial writes let SSL_write return after part of out; a moving buffer is allowed
            // because append_frame may reallocate out between a blocked write and its retry;
            // released buffers keep idle TLS connections small.
            SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                       SSL_MODE_RELEASE_BUFFERS);
        }
        // One limit for the whole scenario: every loop call checks it, settle included.
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(o_.max_seconds));
        // Scenario, pid and start time in the token keep runs against a server that is still up
        // from matching each other's leftovers.
        token_base_ = fmt::format("bench-{}-{}-{}", o_.scenario, ::getpid(), std::time(nullptr));
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        // Falls back to a fixed range when the file is unreadable or implausible; the cursor then
        // starts at pid * 7919 modulo the range size, for example pid 1000 in 32768–60999 starts
        // at 46808.
        if (!(range >> port_low_ >> port_high_) || port_low_ < 1024 || port_high_ > 65535 || port_low_ >= port_high_) {
            port_low_ = 32768;
            port_high_ = 60999;
        }
        // Runs one after another start in different places, away from each other's TIME_WAITs.
        port_cursor_ = port_low_ + static_cast<int>(static_cast<unsigned>(::getpid()) * 7919u %
                                                    static_cast<unsigned>(port_high_ - port_low_ + 1));
        // Both are exactly `size` bytes and are rewritten in place for each message, so sending
        // allocates nothing per message.
        text_template_.assign(o_.size, 'x');
        binary_template_.assign(o_.size, '\xa5');
    }

    ~Load() {
        // Closes every connection, freeing its SSL object, before the context they were made from.
        for (auto& c : conns_) close_conn(*c);
        if (tls_) SSL_CTX_free(tls_);
        ::close(epfd_);
    }

    int run() {
        const auto& s = o_.scenario;
        // oneway and binary64k run the same code; send_data tells them apart by the scenario name.
        if (s == "oneway") return throughput(false);
        if (s == "twoway") return throughput(true);
        if (s == "binary64k") return throughput(false);
        if (s == "latency") return latency();
        if (s == "pairing") return pairing();
        if (s == "idle") return idle();
        if (s == "nodedeath") return node_death();
        fmt::print(stderr, "unknown scenario {}\n", s);
        return 2;
    }

private:
    // ---- scenarios --------------------------------------------------------

    int throughput(bool both_ways) {
        if (!establish(o_.pairs, o_.concurrency)) return report_failure("pairs did not all match");
        const int dirs = both_ways ? 2 : 1;
        // Integer division: 400000 messages over 100 pairs both ways is 2000 per direction per
        // pair; any remainder is never sent, so total can be below o_.messages.
        const auto per_dir = static_cast<std::uint64_t>(o_.messages / (long(o_.pairs) * dirs));
        for (auto& p : pairs_)
            for (int d = 0; d < dirs; ++d) p->target[d] = per_dir;
        const std::uint64_t total = per_dir * static_cast<std::uint64_t>(o_.pairs) * static_cast<std::uint64_t>(dirs);

        // Each message received in direction `dir` lets that direction's sender send one more, so
        // `window` stay in flight until the target is reached.
        on_data_ = [this](Pair& p, int dir, std::uint64_t) {
            if (p.sent[dir] < p.target[dir]) send_data(p, dir);
        };
        const auto cpu0 = cpu_now();
        const auto t0 = Clock::now();
        // Fills every window before the loop, which flushes it all on its first turn.
        for (auto& p : pairs_)
            for (int d = 0; d < dirs; ++d)
                for (int w = 0; w < o_.window && p->sent[d] < p->target[d]; ++w) send_data(*p, d);
        // A broken pair never delivers the rest of its target, so that shortfall counts toward
        // completion instead of waiting for the time limit.
        const bool finished = loop([&] { return received_ + lost_to_broken() >= total; },
                                   [&] { return fmt::format("{}/{} messages", received_, total); });
        const double secs = since(t0);
        const auto cpu1 = cpu_now();
        const double cpu = servers_cpu(cpu0, cpu1);
        // Includes what broken pairs never delivered.
        const std::uint64_t lost = total - received_;
        auto fields = message_fields("window", static_cast<std::uint64_t>(o_.window), lost, secs, cpu);
        // Counts payload bytes only, not frame headers.
        fields.emplace_back("mib_per_s", fmt::format("{:.1f}", double(received_) * double(o_.size) / secs / 1048576.0));
        append(fields, process_fields(cpu0, cpu1, double(received_), "msg"));
        result(fields);
        return finished && lost == 0 && misordered_ == 0 && errors_ == 0 ? 0 : 1;
    }

    int latency() {
        if (!establish(o_.pairs, o_.concurrency)) return report_failure("pairs did not all match");
        // For example 20000 per second for 5 seconds is 100000 messages.
        const auto total = static_cast<std::uint64_t>(o_.rate * o_.seconds);
        const auto n_pairs = static_cast<std::uint64_t>(pairs_.size());
        std::vector<float> lat_us;
        lat_us.reserve(total);
        // Ten milliseconds ahead gives the loop time to start before the first message is due.
        const auto t0 = Clock::now() + std::chrono::milliseconds(10);
        const double ns_per_msg = 1e9 / o_.rate;
        // Message k (over all pairs) is due at t0 + k / rate; latency counts
        // from then, so time the sender spent stalled shows up in the figures.
        auto due = [&](std::uint64_t k) {
            return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(double(k) * ns_per_msg));
        };
        on_data_ = [&](Pair& p, int, std::uint64_t seq) {
            // tick_ hands message k to pair k % n_pairs, so that pair's sequence seq is k = seq *
            // n_pairs + index; with 100 pairs at 20000 per second, pair 7's seq 3 is k = 307, due
            // 15.35 ms after t0.
            const auto intended = due(seq * n_pairs + static_cast<std::uint64_t>(p.index));
            lat_us.push_back(std::chrono::duration<float, std::micro>(Clock::now() - intended).count());
        };
        // Counts the k below total with k % n_pairs == index: 1050 messages over 100 pairs gives
        // pairs 0–49 eleven each and pairs 50–99 ten.
        for (auto& p : pairs_)
            p->target[0] = (total - std::min<std::uint64_t>(total, static_cast<std::uint64_t>(p->index)) + n_pairs - 1) / n_pairs;
        std::uint64_t next = 0;
        // Sends every message whose time has come, catching up in a burst when the loop woke late,
        // and tells the loop when the next one is due.
        tick_ = [&]() -> std::optional<Clock::time_point> {
            const auto now = Clock::now();
            while (next < total && due(next) <= now) {
                Pair& p = *pairs_[next % n_pairs];
                ++next;
                send_data(p, 0);
            }
            if (next < total) return due(next);
            return std::nullopt;
        };
        const auto cpu0 = cpu_now();
        const bool finished = loop([&] { return next == total && received_ + lost_to_broken() >= total; },
                                   [&] { return fmt::format("{}/{} messages", received_, total); });
        // Measured from the planned start t0, not from when the loop began.
        const double secs = since(t0);
        const auto cpu1 = cpu_now();
        // Both callbacks capture locals of this function by reference, so they are cleared before
        // it returns.
        tick_ = nullptr;
        on_data_ = nullptr;
        const double cpu = servers_cpu(cpu0, cpu1);
        const std::uint64_t lost = total - received_;
        auto fields = message_fields("rate", static_cast<std::uint64_t>(o_.rate), lost, secs, cpu);
        // Each percentile call reorders lat_us, but still selects from all of its values.
        fields.insert(fields.end(), {
                {"p50_us", fmt::format("{:.0f}", percentile(lat_us, 0.50))},
                {"p99_us", fmt::format("{:.0f}", percentile(lat_us, 0.99))},
                {"p999_us", fmt::format("{:.0f}", percentile(lat_us, 0.999))},
                {"max_us", fmt::format("{:.0f}", percentile(lat_us, 1.0))}});
        append(fields, process_fields(cpu0, cpu1, double(received_), "msg"));
        result(fields);
        return finished && lost == 0 && misordered_ == 0 && errors_ == 0 ? 0 : 1;
    }

    /** Pairs come and go, `concurrency` at a time: connect, match, leave. */
    int pairing() {
        int done = 0;
        int next = 0;
        // Runs for each pair that matched, or that broke before matching (through fail): both
        // sides are closed at once and the next pair started, keeping `concurrency` in flight.
        on_ready_ = [&](Pair& p) {
            if (!p.broken) ++done;
            if (p.agent) close_conn(*p.agent);
            if (p.app) close_conn(*p.app);
            if (next < o_.pairs) start_pair(next++);
        };
        const auto cpu0 = cpu_now();
        const auto t0 = Clock::now();
        while (next < std::min(o_.pairs, o_.concurrency)) start_pair(next++);
        // Broken pairs count toward the end, so one failure does not hold the loop until the time
        // limit.
        const bool finished = loop([&] { return done + broken_pairs() >= o_.pairs; },
                                   [&] { return fmt::format("{}/{} pairs", done, o_.pairs); });
        const double secs = since(t0);
        // The clean-up of the last pairs belongs to the figure too.
        settle(0.3);
        const auto cpu1 = cpu_now();
        const double cpu = servers_cpu(cpu0, cpu1);
        Fields fields{{"pairs", fmt::format("{}", done)},
                      {"concurrency", fmt::format("{}", o_.concurrency)},
                      {"failed", fmt::format("{}", o_.pairs - done)},
                      {"errors", fmt::format("{}", errors_)},
                      {"secs", fmt::format("{:.3f}", secs)},
                      {"cpu_s", fmt::format("{:.2f}", cpu)},
                      {"cpu_us_per_pair", fmt::format("{:.1f}", done ? cpu * 1e6 / done : 0)},
                      {"pairs_per_s", fmt::format("{:.0f}", done / secs)}};
        append(fields, process_fields(cpu0, cpu1, double(done), "pair"));
        result(fields);
        return finished && done == o_.pairs && errors_ == 0 ? 0 : 1;
    }

    int idle() {
        // Taken before any connection exists, as the baseline.
        const long before = server_.rss_kib();
        const auto cpu0 = cpu_now();
        const auto t0 = Clock::now();
        const bool all = establish(o_.pairs, o_.concurrency);
        const double secs = since(t0);
        // CPU covers the setting up only; it is sampled before the settling.
        const auto cpu1 = cpu_now();
        settle(1.0);
        const long held = server_.rss_kib();
        // Taken before the closing below.
        const int paired = ready_pairs_;
        for (auto& c : conns_) close_conn(*c);
        // Give the server time to notice every close and give back what it
        // held (a relay may return memory on a timer of a second or two).
        long after = server_.rss_kib();
        // Polls every 0.2 s, at most 25 times (5 s), and stops early only once a reading equals
        // the one before and at least 13 polls (2.6 s) have passed.
        for (int i = 0; i < 25; ++i) {
            settle(0.2);
            const long now = server_.rss_kib();
            if (now == after && i >= 12) break;
            after = now;
        }
        const double cpu = servers_cpu(cpu0, cpu1);
        // Server growth per connection: held 150000 KiB, before 60000 KiB and 9000 pairs give
        // 90000 / 18000 = 5.00 KiB.
        result({{"pairs", fmt::format("{}", paired)},
                {"failed", fmt::format("{}", o_.pairs - paired)},
                {"conns", fmt::format("{}", 2 * paired)},
                {"secs", fmt::format("{:.3f}", secs)},
                {"errors", fmt::format("{}", errors_)},
                {"cpu_us_per_pair", fmt::format("{:.1f}", paired ? cpu * 1e6 / paired : 0)},
                {"rss_before_kib", fmt::format("{}", before)},
                {"rss_held_kib", fmt::format("{}", held)},
                {"rss_after_kib", fmt::format("{}", after)},
                {"kib_per_conn", fmt::format("{:.2f}", paired ? double(held - before) / (2.0 * paired) : 0)},
                {"after_pct", fmt::format("{:.1f}", before > 0 ? 100.0 * double(after) / double(before) : 0)}});
        return all && errors_ == 0 && before > 0 && held > 0 && after > 0 ? 0 : 1;
    }

    /**
     * Pairs are matched across two servers, half of them each way round,
     * then the server on the App port is killed: how long until every
     * client on the Agent port has been told its peer is gone.
     */
    int node_death() {
        // Must be set before establish, since start_pair reads it to swap the odd-numbered pairs.
        swap_half_ = true;
        if (!establish(o_.pairs, o_.concurrency)) return report_failure("pairs did not all match");
        std::vector<float> told_ms;
        told_ms.reserve(pairs_.size());
        int peer_gone = 0;
        int agent_gone = 0;
        Clock::time_point t0;
        // A survivor may be told once; a notice on a connection to the App port, or a second one,
        // is an error.
        on_notice_ = [&](Conn& c, std::string_view text) {
            if (c.on_app_port || c.told_gone) return fail(c, fmt::format("unexpected notice: {}", text));
            // The survivor is the Agent when its App was on the killed server.
            if (text != (c.agent ? PEER_GONE : AGENT_GONE)) return fail(c, fmt::format("wrong notice: {}", text));
            c.told_gone = true;
            ++(c.agent ? peer_gone : agent_gone);
            told_ms.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
        };
        // Set before the kill, so fail closes the dead server's connections without counting them
        // as errors.
        killed_ = true;
        t0 = Clock::now();
        if (::kill(o_.kill_pid, SIGKILL) != 0) return report_failure(fmt::format("kill: {}", std::strerror(errno)));
        const auto expected = static_cast<std::size_t>(o_.pairs);
        // Ends when every pair is told or counted among the errors.
        const bool finished = loop([&] { return told_ms.size() + static_cast<std::size_t>(errors_) >= expected; },
                                   [&] { return fmt::format("{}/{} told", told_ms.size(), expected); });
        on_notice_ = nullptr;
        const auto told = told_ms.size();
        result({{"pairs", fmt::format("{}", o_.pairs)},
                {"told", fmt::format("{}", told)},
                {"peer_gone", fmt::format("{}", peer_gone)},
                {"agent_gone", fmt::format("{}", agent_gone)},
                {"failed", fmt::format("{}", expected - told)},
                {"errors", fmt::format("{}", errors_)},
                {"first_ms", fmt::format("{:.0f}", told ? percentile(told_ms, 0.0) : -1)},
                {"p50_ms", fmt::format("{:.0f}", told ? percentile(told_ms, 0.5) : -1)},
                {"last_ms", fmt::format("{:.0f}", told ? percentile(told_ms, 1.0) : -1)}});
        return finished && told == expected && errors_ == 0 ? 0 : 1;
    }

    // ---- pairing machinery ------------------------------------------------

    /** Brings `count` pairs to matched, `concurrency` at a time; false on failure or time-out. */
    bool establish(int count, int concurrency) {
        int next = 0;
        // fail also calls this for a pair that broke before matching, so a broken pair frees its
        // slot for the next.
        on_ready_ = [&](Pair&) {
            if (next < count) start_pair(next++);
        };
        while (next < std::min(count, concurrency)) start_pair(next++);
        const bool ok = loop([&] { return ready_pairs_ + broken_pairs() >= count; },
                             [&] { return fmt::format("{}/{} pairs matched", ready_pairs_, count); });
        on_ready_ = nullptr;
        // True only when the loop ended in time with every pair matched and none broken.
        return ok && ready_pairs_ == count;
    }

    void start_pair(int index) {
        // Pairs live behind unique_ptr, so &p stays valid as pairs_ grows and connections can keep
        // pointing at it.
        auto& p = *pairs_.emplace_back(std::make_unique<Pair>());
        p.index = index;
        p.swapped = swap_half_ && index % 2 == 1;
        p.token = fmt::format("{}-{}", token_base_, index);
        // In WebSocket modes the App is opened later, by on_payload, once the Agent's Pong shows
        // its registration was handled.
        p.agent = open_conn(p, true);
        // The floor pairs whichever side comes first; the relay needs the Agent registered first.
        if (o_.mode == Mode::floor) p.app = open_conn(p, false);
    }

    Conn* open_conn(Pair& p, bool agent) {
        // conns_ owns each connection for the whole run, so the pointer stored as epoll data stays
        // valid after a close.
        auto& c = *conns_.emplace_back(std::make_unique<Conn>());
        c.pair = &p;
        c.agent = agent;
        c.on_app_port = agent == p.swapped;
        // Each connection gets the next number, which gives it both its own client IP and its own
        // mask key.
        const std::uint32_t n = o_.ip_base + next_ip_++;
        // Native byte order: the four mask bytes are the number as it lies in memory.
        std::memcpy(c.mask, &n, 4);
        c.mask[3] ^= 0x5a;  // never an all-zero key
        // On failure fail has already closed the connection and broken the pair; it is still
        // returned, so the pair points at a closed connection.
        if (!connect_socket(c)) return &c;
        if (o_.mode == Mode::floor) {
            c.phase = Phase::waiting;
            // The token line is written first; the connection then waits for "M\n".
            c.out = fmt::format("{} {}\n", agent ? 'A' : 'B', p.token);
        } else {
            c.phase = Phase::upgrading;
            // Each connection its own client IP keeps the per-IP limit out of the measurement.
            c.out = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "X-Real-IP: {}\r\n\r\n",
                                client_ip(n));
        }
        if (tls_) {
            // Client-side TLS on the socket; the handshake runs inside the first SSL_write or
            // SSL_read.
            c.ssl = SSL_new(tls_);
            SSL_set_fd(c.ssl, c.fd);
            SSL_set_connect_state(c.ssl);
        }
        // EPOLLOUT too, since writability is how the non-blocking connect reports completion.
        c.interest = EPOLLIN | EPOLLOUT;
        epoll_event ev{};
        ev.events = c.interest;
        ev.data.ptr = &c;
        ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
        return &c;
    }

    /**
     * Connects from a local port of our choosing. Left to the kernel, each
     * connect searches the ephemeral range past every port already taken,
     * which with ten thousand connections open costs more than the server.
     */
    bool connect_socket(Conn& c) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        // The App port is used only when set; with app_port 0 every connection goes to `port`.
        server.sin_port = htons(c.on_app_port && o_.app_port ? o_.app_port : o_.port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int last_error = 0;
        for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) {
                fail(c, fmt::format("socket: {}", std::strerror(errno)));
                return false;
            }
            const int one = 1;
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Lets a port whose earlier connection is in TIME_WAIT be bound again.
            ::setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // The local address is loopback as well, a copy of the server address with our own
            // port.
            sockaddr_in local = server;
            local.sin_port = htons(next_local_port());
            // EINPROGRESS is the normal non-blocking answer; on_event checks SO_ERROR once the
            // socket turns writable.
            if (::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                (::connect(c.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 || errno == EINPROGRESS))
                return true;
            last_error = errno;
            ::close(c.fd);
            c.fd = -1;
            // Only a port conflict is worth trying the next port; any other error ends the
            // attempts.
            if (last_error != EADDRINUSE && last_error != EADDRNOTAVAIL) break;
        }
        fail(c, fmt::format("connect: {}", std::strerror(last_error)));
        return false;
    }

    // Wraps to the low end after the high one; the cursor is shared by all connections, so each
    // takes the next port in turn.
    std::uint16_t next_local_port() {
        if (port_cursor_ < port_low_ || port_cursor_ > port_high_) port_cursor_ = port_low_;
        return static_cast<std::uint16_t>(port_cursor_++);
    }

    void on_upgraded(Conn& c) {
        Pair& p = *c.pair;
        if (c.agent) {
            // The register message and the Ping after it go out together in the next end-of-batch
            // flush.
            append_frame(c, 0x1, fmt::format(R"({{"type":"register","token":"{}"}})", p.token));
            // The relay says nothing on registration; the Pong to a Ping sent
            // behind it tells that the register message has been handled.
            append_frame(c, 0x9, "r");
            c.phase = Phase::registering;
        } else {
            append_frame(c, 0x1, fmt::format(R"({{"type":"connect","token":"{}"}})", p.token));
            c.phase = Phase::waiting;
        }
        mark_dirty(c);
    }

    void on_matched(Conn& c) {
        c.phase = Phase::ready;
        Pair& p = *c.pair;
        // p.app is null until the App has been opened; the p.ready check keeps a late second call
        // from counting the pair twice.
        if (p.ready || !p.agent || !p.app || p.agent->phase != Phase::ready || p.app->phase != Phase::ready) return;
        p.ready = true;
        ++ready_pairs_;
        if (on_ready_) on_ready_(p);
    }

    // ---- messages ---------------------------------------------------------

    void send_data(Pair& p, int dir) {
        // Direction 0 sends from the App, direction 1 from the Agent.
        Conn& c = dir == 0 ? *p.app : *p.agent;
        // Nothing is counted as sent when the sender is not ready, because sent is incremented
        // after this check.
        if (c.phase != Phase::ready) return;
        const std::uint64_t seq = p.sent[dir]++;
        // The sequence number goes into the first eight bytes in native order; the rest stays
        // 0xa5.
        if (o_.scenario == "binary64k") {
            std::memcpy(binary_template_.data(), &seq, sizeof seq);
            append_frame(c, 0x2, binary_template_);
        } else {
            // {"type":"p2p_x","seq":N,"pad":"xx...x"} of exactly `size` bytes.
            char digits[24];
            // At most 20 digits for a 64-bit number, which fits in 24.
            const auto n = static_cast<std::size_t>(fmt::format_to(digits, "{}", seq) - digits);
            std::string& t = text_template_;
            std::size_t at = 0;
            // For size 48 and seq 5: a 22-byte prefix, one digit and the 8-byte pad marker end at
            // 31, 'x' fills 31 to 45, and the last two bytes close the string and the object.
            t.replace(at, TEXT_PREFIX.size(), TEXT_PREFIX);
            at += TEXT_PREFIX.size();
            t.replace(at, n, digits, n);
            at += n;
            constexpr std::string_view pad = R"(,"pad":")";
            t.replace(at, pad.size(), pad);
            at += pad.size();
            // Also overwrites whatever digits or pad a longer earlier message left in the
            // template.
            std::fill(t.begin() + static_cast<std::ptrdiff_t>(at), t.end() - 2, 'x');
            t[t.size() - 2] = '"';
            t[t.size() - 1] = '}';
            append_frame(c, 0x1, t);
        }
        mark_dirty(c);
    }

    /** A masked client frame, FIN set. */
    static void append_frame(Conn& c, int opcode, std::string_view payload) {
        // Room for the longest header: two bytes, an eight-byte length and the four-byte key.
        std::uint8_t head[14];
        std::size_t h = 0;
        head[h++] = static_cast<std::uint8_t>(0x80 | opcode);
        const auto len = payload.size();
        // The mask bit is set in every length form; for example 200 bytes gives 0xFE then 0x00
        // 0xC8, a 16-bit big-endian length.
        if (len < 126) {
            head[h++] = static_cast<std::uint8_t>(0x80 | len);
        } else if (len < 65536) {
            head[h++] = 0x80 | 126;
            head[h++] = static_cast<std::uint8_t>(len >> 8);
            head[h++] = static_cast<std::uint8_t>(len);
        } else {
            head[h++] = 0x80 | 127;
            for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(std::uint64_t{len} >> (8 * i));
        }
        std::memcpy(head + h, c.mask, 4);
        h += 4;
        c.out.append(reinterpret_cast<const char*>(head), h);
        // The payload is masked straight into out, with no copy first.
        const auto at = c.out.size();
        c.out.resize(at + len);
        char* dst = c.out.data() + at;
        // Eight bytes at a time: the generator masks every byte it sends and must stay cheap.
        std::uint64_t key8;
        // The key repeated twice; each eight-byte step starts at an offset divisible by four, so
        // byte i meets mask[i & 3] whatever the host byte order.
        std::memcpy(&key8, c.mask, 4);
        std::memcpy(reinterpret_cast<char*>(&key8) + 4, c.mask, 4);
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, payload.data() + i, 8);
            w ^= key8;
            std::memcpy(dst + i, &w, 8);
        }
        // The last up to seven bytes, one at a time.
        for (; i < len; ++i) dst[i] = static_cast<char>(payload[i] ^ c.mask[i & 3]);
    }

    void on_payload(Conn& c, int opcode, const std::uint8_t* key, const char* data, std::size_t len) {
        // Only the head of a message is unmasked: the sequence number is all that is checked.
        char head[64];
        // At most 64 bytes are unmasked; key is null for a frame sent without a mask, as server
        // frames are.
        const std::size_t n = std::min(len, sizeof head);
        for (std::size_t i = 0; i < n; ++i) head[i] = static_cast<char>(key ? data[i] ^ key[i & 3] : data[i]);
        const std::string_view h(head, n);
        Pair& p = *c.pair;
        // A Ping is answered in any phase with a Pong that carries its whole payload, unmasked and
        // then masked again with this connection's key.
        if (opcode == 0x9) {
            std::string body(data, len);
            for (std::size_t i = 0; key && i < len; ++i) body[i] = static_cast<char>(body[i] ^ key[i & 3]);
            append_frame(c, 0xA, body);
            return mark_dirty(c);
        }
        // A Pong matters only to a registering Agent: its register message has been handled, so
        // now its App connects.
        if (opcode == 0xA) {
            if (c.phase == Phase::registering) {
                c.phase = Phase::waiting;
                p.app = open_conn(p, false);
            }
            return;
        }
        if (opcode == 0x8) return fail(c, "closed by the server");
        // While waiting, anything other than the exact matched message fails the connection.
        if (c.phase == Phase::waiting) {
            if (opcode == 0x1 && len == MATCHED.size() && h == MATCHED) return on_matched(c);
            return fail(c, fmt::format("unexpected message while waiting: {}", h));
        }
        if (c.phase != Phase::ready) return fail(c, "message before the match");
        std::uint64_t seq = 0;
        if (opcode == 0x2) {
            // A binary message needs at least the eight bytes that hold the sequence number.
            if (n < sizeof seq) return fail(c, "short binary message");
            std::memcpy(&seq, head, sizeof seq);
        } else if (opcode == 0x1) {
            // Text without the data prefix goes to the notice handler when a scenario set one;
            // otherwise it is an error.
            if (on_notice_ && !h.starts_with(TEXT_PREFIX)) return on_notice_(c, h);
            if (!h.starts_with(TEXT_PREFIX)) return fail(c, fmt::format("unexpected text: {}", h));
            // Digits are read up to the first non-digit, the comma before the pad.
            for (std::size_t i = TEXT_PREFIX.size(); i < n && head[i] >= '0' && head[i] <= '9'; ++i)
                seq = seq * 10 + static_cast<std::uint64_t>(head[i] - '0');
        } else {
            return fail(c, fmt::format("unexpected opcode {}", opcode));
        }
        // A message arriving at the Agent travelled App to Agent, direction 0.
        const int dir = c.agent ? 0 : 1;
        // Expectation then moves to seq + 1, so receiving 0, 1, 3, 4 counts one misordering, not
        // two.
        if (seq != p.next_seq[dir]) ++misordered_;
        p.next_seq[dir] = seq + 1;
        ++p.received[dir];
        ++received_;
        if (on_data_) on_data_(p, dir, seq);
    }

    /** Consumes whole frames from `data`; returns how many bytes were used. */
    std::size_t parse(Conn& c, const char* data, std::size_t size) {
        std::size_t at = 0;
        // The 101 head must be complete; frames that came in the same read are parsed right after
        // it.
        if (c.phase == Phase::upgrading) {
            const std::string_view s(data, size);
            const auto end = s.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                // Either way nothing is consumed; over the limit the connection is also failed.
                if (size > UPGRADE_HEAD_MAX) fail(c, "upgrade response too long");
                return 0;
            }
            if (!s.starts_with("HTTP/1.1 101")) {
                fail(c, fmt::format("upgrade refused: {}", s.substr(0, s.find('\r'))));
                // The whole input counts as used, since the connection is now closed.
                return size;
            }
            at = end + 4;
            on_upgraded(c);
        } else if (o_.mode == Mode::floor && c.phase == Phase::waiting) {
            // The two-byte "M\n" must be present in full before anything is taken.
            if (size < 2) return 0;
            if (data[0] != 'M' || data[1] != '\n') {
                fail(c, "floor did not answer M");
                return size;
            }
            at = 2;
            on_matched(c);
        }
        // Each frame is taken only once its header, key and whole payload are in the buffer;
        // otherwise the loop stops and leaves it for the next read.
        while (c.phase != Phase::closed && size - at >= 2) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(data + at);
            const int opcode = b[0] & 0x0f;
            const bool masked = b[1] & 0x80;
            std::uint64_t len = b[1] & 0x7f;
            std::size_t h = 2;
            if (len == 126) {
                if (size - at < 4) break;
                len = (std::uint64_t{b[2]} << 8) | b[3];
                h = 4;
            } else if (len == 127) {
                if (size - at < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
                h = 10;
            }
            const std::size_t key_at = h;
            if (masked) h += 4;
            if (size - at < h + len) break;
            const std::uint8_t* key = masked ? b + key_at : nullptr;
            const char* payload = data + at + h;
            at += h + static_cast<std::size_t>(len);
            // A fragmented message is counted by its first frame, which holds the sequence number.
            if (opcode == 0x0) continue;
            on_payload(c, opcode, key, payload, static_cast<std::size_t>(len));
        }
        return at;
    }

    void consume(Conn& c, const char* data, std::size_t n) {
        // Fast path: parse straight from the read buffer and copy only an unfinished tail.
        if (c.in.empty()) {
            const std::size_t used = parse(c, data, n);
            // A closed connection keeps nothing: close_conn has already cleared `in`.
            if (c.phase != Phase::closed && used < n) c.in.assign(data + used, n - used);
        } else {
            c.in.append(data, n);
            const std::size_t used = parse(c, c.in.data(), c.in.size());
            // Drops the parsed prefix and keeps the unfinished frame at the front.
            if (c.phase != Phase::closed) c.in.erase(0, used);
        }
    }

    // ---- socket I/O -------------------------------------------------------

    void on_event(Conn& c, std::uint32_t events) {
        if (c.phase == Phase::closed) return;
        // The first writable or error event ends the connect; SO_ERROR tells whether it worked.
        if (c.connecting) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) return fail(c, fmt::format("connect: {}", std::strerror(err)));
            c.connecting = false;
        }
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_some(c);
        // Also drives a TLS handshake whose write was waiting for the server's answer.
        if (c.phase != Phase::closed && c.out_at < c.out.size()) flush(c);
        update_interest(c);
    }

    void read_some(Conn& c) {
        if (!c.ssl) {
            // One recv per event; epoll is level-triggered here (no EPOLLET), so data left behind
            // is reported on the next wait.
            const ssize_t n = ::recv(c.fd, rbuf_.data(), rbuf_.size(), 0);
            if (n > 0) return consume(c, rbuf_.data(), static_cast<std::size_t>(n));
            if (n == 0) return fail(c, "closed by the server");
            if (errno != EAGAIN && errno != EINTR) fail(c, fmt::format("recv: {}", std::strerror(errno)));
            return;
        }
        for (int i = 0; i < TLS_READS_PER_EVENT; ++i) {
            const int n = SSL_read(c.ssl, rbuf_.data(), static_cast<int>(rbuf_.size()));
            if (n > 0) {
                consume(c, rbuf_.data(), static_cast<std::size_t>(n));
                if (c.phase == Phase::closed) return;
                continue;
            }
            const int err = SSL_get_error(c.ssl, n);
            if (err == SSL_ERROR_WANT_READ) return;
            if (err == SSL_ERROR_WANT_WRITE) {
                // The read needs the socket writable; out_blocked makes update_interest ask for
                // EPOLLOUT.
                c.out_blocked = true;
                return;
            }
            // Clears OpenSSL's error queue, so a stale entry cannot affect a later SSL_get_error
            // on another connection.
            ERR_clear_error();
            return fail(c, err == SSL_ERROR_ZERO_RETURN ? "closed by the server" : "TLS read failed");
        }
        // Decrypted records may wait inside the TLS object with the socket drained.
        if (SSL_pending(c.ssl) > 0) tls_again_.push_back(&c);
    }

    void flush(Conn& c) {
        if (c.connecting) return;
        // Cleared here and set again only if this attempt blocks.
        c.out_blocked = false;
        while (c.out_at < c.out.size()) {
            const std::size_t left = c.out.size() - c.out_at;
            if (c.ssl) {
                // SSL_write takes an int length, so at most 1 GiB per call.
                const int n = SSL_write(c.ssl, c.out.data() + c.out_at, static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
                if (n > 0) {
                    c.out_at += static_cast<std::size_t>(n);
                    continue;
                }
                const int err = SSL_get_error(c.ssl, n);
                if (err == SSL_ERROR_WANT_WRITE) c.out_blocked = true;
                // WANT_READ: the handshake goes on when the server answers; the read path flushes again.
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
                ERR_clear_error();
                return fail(c, "TLS write failed");
            }
            const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, left, MSG_NOSIGNAL);
            if (n > 0) {
                c.out_at += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EAGAIN || errno == EINTR) {
                c.out_blocked = true;
                break;
            }
            return fail(c, fmt::format("send: {}", std::strerror(errno)));
        }
        // Everything sent: the buffer is emptied and its capacity reused.
        if (c.out_at == c.out.size()) {
            c.out.clear();
            c.out_at = 0;
        } else if (c.out_at > (1u << 20)) {
            c.out.erase(0, c.out_at);
            c.out_at = 0;
        }
    }

    void update_interest(Conn& c) {
        if (c.phase == Phase::closed) return;
        // EPOLLOUT only while connecting or after a blocked write; level-triggered, it would
        // otherwise wake every wait.
        const std::uint32_t want = EPOLLIN | (c.connecting || c.out_blocked ? EPOLLOUT : 0u);
        if (want == c.interest) return;
        c.interest = want;
        epoll_event ev{};
        ev.events = want;
        ev.data.ptr = &c;
        ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void mark_dirty(Conn& c) {
        // The flag keeps a connection in dirty_ once, so everything queued for it during a batch
        // goes out in a single flush.
        if (c.dirty || c.phase == Phase::closed) return;
        c.dirty = true;
        dirty_.push_back(&c);
    }

    void fail(Conn& c, const std::string& why) {
        if (c.phase == Phase::closed) return;
        // After the kill the dead server's clients lose their connections, and a told one may be sent away.
        if (killed_ && (c.on_app_port || c.told_gone)) return close_conn(c);
        // Only the first five errors are printed; all of them are counted.
        if (errors_ < 5) fmt::print(stderr, "connection {} of pair {}: {}\n", c.agent ? "Agent" : "App",
                                    c.pair->index, why);
        ++errors_;
        Pair& p = *c.pair;
        close_conn(c);
        if (!p.broken) {
            p.broken = true;
            ++broken_;
            if (!p.ready && on_ready_) on_ready_(p);  // lets the pairing keep its pace
        }
    }

    void close_conn(Conn& c) {
        // Safe to call twice; the Conn object stays in conns_, so a later epoll event for it finds
        // it closed.
        if (c.phase == Phase::closed && c.fd < 0) return;
        c.phase = Phase::closed;
        if (c.ssl) {
            // The result is ignored: the descriptor is closed right after.
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
            c.ssl = nullptr;
        }
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        // Cleared, not freed: the closing may come from inside a parse of `in`.
        c.in.clear();
        c.out.clear();
        c.out_at = 0;
    }

    int broken_pairs() const { return broken_; }

    // For each broken pair, what its directions were meant to receive but did not: target 2000
    // with 1500 received adds 500; a direction with target 0 adds nothing.
    std::uint64_t lost_to_broken() const {
        std::uint64_t n = 0;
        if (broken_ == 0) return 0;
        for (const auto& p : pairs_)
            if (p->broken)
                for (int d = 0; d < 2; ++d) n += p->target[d] - std::min(p->target[d], p->received[d]);
        return n;
    }

    // ---- the loop ---------------------------------------------------------

    /** Runs events until `done` or the time limit; `progress` is printed every second. */
    template <typename Done, typename Progress>
    bool loop(Done done, Progress progress) {
        epoll_event events[EVENT_BATCH];
        auto next_progress = Clock::now() + std::chrono::seconds(1);
        const auto started = Clock::now();
        while (!done()) {
            const auto now = Clock::now();
            if (now >= deadline_) {
                fmt::print(stderr, "[{} {}] time limit reached: {}\n", o_.scenario, o_.target, progress());
                return false;
            }
            if (now >= next_progress) {
                fmt::print(stderr, "[{} {}] {:.0f} s: {}\n", o_.scenario, o_.target, since(started), progress());
                next_progress = now + std::chrono::seconds(1);
            }
            // Sleeps until the earliest of the time limit, the next progress line and the next
            // message a scenario has due.
            auto wake = std::min(deadline_, next_progress);
            if (tick_)
                if (auto due = tick_()) wake = std::min(wake, *due);
            // What a scenario queued before calling the loop leaves now, not after the first wake-up.
            flush_dirty();
            // Decrypted data is already waiting, so the wait below must not sleep.
            if (!tls_again_.empty()) wake = now;
            const int n = wait(events, wake);
            for (int i = 0; i < n; ++i) on_event(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
            // Moved out first, so connections queued again during this pass wait for the next
            // turn.
            auto again = std::move(tls_again_);
            tls_again_.clear();
            for (Conn* c : again) on_event(*c, EPOLLIN);
            // Sends everything the events queued, one flush per connection.
            flush_dirty();
        }
        return true;
    }

    int wait(epoll_event* events, Clock::time_point wake) {
        const auto ns = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()).count());
        // epoll_pwait2 takes a nanosecond timeout; after ENOSYS it is never tried again.
        if (use_pwait2_) {
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            const int n = ::epoll_pwait2(epfd_, events, EVENT_BATCH, &ts, nullptr);
            if (n >= 0 || errno == EINTR) return std::max(n, 0);
            if (errno != ENOSYS) return 0;
            use_pwait2_ = false;
        }
        // Milliseconds rounded up, so the loop never wakes early: 1.2 ms waits 2 ms.
        return std::max(0, ::epoll_wait(epfd_, events, EVENT_BATCH, static_cast<int>((ns + 999999) / 1000000)));
    }

    void flush_dirty() {
        // Indexed, not iterated, so any entry added during the pass is still reached.
        for (std::size_t i = 0; i < dirty_.size(); ++i) {
            Conn& c = *dirty_[i];
            c.dirty = false;
            if (c.phase == Phase::closed) continue;
            flush(c);
            update_interest(c);
        }
        dirty_.clear();
    }

    /** Keeps serving events (Pings, closes) for a while without waiting for anything. */
    void settle(double secs) {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
        loop([&] { return Clock::now() >= until; }, [] { return std::string("settling"); });
    }

    // ---- reporting --------------------------------------------------------

    using Fields = std::vector<std::pair<std::string, std::string>>;

    CpuSample cpu_now() const {
        CpuSample s;
        for (const int pid : o_.pids) s.servers.push_back(ServerStats{pid}.cpu_seconds());
        if (o_.nats_pid) s.nats = ServerStats{o_.nats_pid}.cpu_seconds();
        return s;
    }

    /** The servers' CPU between two samples, summed; -1 when one could not be read. */
    static double servers_cpu(const CpuSample& a, const CpuSample& b) {
        double sum = 0;
        for (std::size_t i = 0; i < a.servers.size(); ++i) {
            if (!a.servers[i] || !b.servers[i]) return -1;
            sum += *b.servers[i] - *a.servers[i];
        }
        return sum;
    }

    /**
     * With several servers or a broker: each server's CPU apart, the
     * broker's, and all of it per `per` (msg or pair). Nothing for one server.
     */
    Fields process_fields(const CpuSample& a, const CpuSample& b, double count, std::string_view per) const {
        if (o_.pids.size() < 2 && !o_.nats_pid) return {};
        std::string each;
        for (std::size_t i = 0; i < a.servers.size(); ++i)
            each += fmt::format("{}{:.2f}", i ? "," : "", a.servers[i] && b.servers[i] ? *b.servers[i] - *a.servers[i] : -1.0);
        Fields f{{"server_cpu_s", each}};
        if (!o_.nats_pid) return f;
        const double nats = a.nats && b.nats ? *b.nats - *a.nats : -1;
        const double servers = servers_cpu(a, b);
        const double all = nats >= 0 && servers >= 0 ? nats + servers : -1;
        // Microseconds per message or pair: 2.5 CPU seconds over 400000 messages is 6.250.
        const auto per_unit = [&](double cpu) { return fmt::format("{:.3f}", cpu >= 0 && count > 0 ? cpu * 1e6 / count : -1.0); };
        f.emplace_back("nats_cpu_s", fmt::format("{:.2f}", nats));
        f.emplace_back(fmt::format("nats_cpu_us_per_{}", per), per_unit(nats));
        f.emplace_back(fmt::format("all_cpu_us_per_{}", per), per_unit(all));
        return f;
    }

    /** The figures every message scenario reports; `knob` is its pacing setting (window or rate). */
    Fields message_fields(const char* knob, std::uint64_t knob_value, std::uint64_t lost, double secs, double cpu) const {
        return {{"pairs", fmt::format("{}", o_.pairs)},
                {knob, fmt::format("{}", knob_value)},
                {"size", fmt::format("{}", o_.size)},
                {"msgs", fmt::format("{}", received_)},
                {"lost", fmt::format("{}", lost)},
                {"misordered", fmt::format("{}", misordered_)},
                {"errors", fmt::format("{}", errors_)},
                {"secs", fmt::format("{:.3f}", secs)},
                {"cpu_s", fmt::format("{:.2f}", cpu)},
                {"cpu_us_per_msg", fmt::format("{:.3f}", received_ ? cpu * 1e6 / double(received_) : 0)},
                {"msgs_per_s", fmt::format("{:.0f}", double(received_) / secs)}};
    }

    static void append(Fields& to, Fields more) {
        to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }

    void result(const Fields& fields) {
        const char* mode = o_.mode == Mode::ws ? "ws" : o_.mode == Mode::wss ? "wss" : "floor";
        std::string line = fmt::format("RESULT scenario={} target={} mode={}", o_.scenario, o_.target, mode);
        for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, v);
        // The generator's own CPU shows whether it, not the server, set the pace.
        rusage self{};
        ::getrusage(RUSAGE_SELF, &self);
        const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        // User plus system time of this process over the whole run.
        line += fmt::format(" gen_cpu_s={:.2f}", secs(self.ru_utime) + secs(self.ru_stime));
        fmt::print("{}\n", line);
        std::fflush(stdout);
    }

    int report_failure(std::string_view why) {
        fmt::print(stderr, "[{} {}] {}\n", o_.scenario, o_.target, why);
        // The RESULT line is printed even on failure, so a reader of stdout always finds one.
        result({{"failed", "1"}, {"errors", fmt::format("{}", errors_)}});
        return 1;
    }

    Options o_;
    ServerStats server_;
    int epfd_ = -1;
    SSL_CTX* tls_ = nullptr;
    Clock::time_point deadline_;
    std::string token_base_;
    std::string text_template_;
    std::string binary_template_;
    std::vector<char> rbuf_;  // one receive buffer for every socket
    // Never erased during the run, so the raw pointers in epoll data, pairs, dirty_ and tls_again_
    // stay valid.
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Pair>> pairs_;
    std::vector<Conn*> dirty_;
    // Connections with decrypted data still inside their TLS object, handled again on the next
    // loop turn.
    std::vector<Conn*> tls_again_;
    std::uint32_t next_ip_ = 0;
    int port_low_ = 0;
    int port_high_ = 0;
    int port_cursor_ = 0;
    int ready_pairs_ = 0;
    int broken_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t misordered_ = 0;
    std::uint64_t errors_ = 0;
    bool use_pwait2_ = true;
    bool swap_half_ = false;
    bool killed_ = false;
    // Scenario hooks: each scenario sets the ones it needs, and a null hook is skipped.
    std::function<void(Pair&)> on_ready_;
    std::function<void(Conn&, std::string_view)> on_notice_;
    std::function<void(Pair&, int, std::uint64_t)> on_data_;
    std::function<std::optional<Clock::time_point>()> tick_;
};

/** Scenario defaults: the sizes the comparison is defined with. */
void apply_defaults(Options& o) {
    struct Default { const char* scenario; int pairs; int concurrency; int window; long messages; std::size_t size; };
    // Columns: scenario, pairs, concurrency, window, messages, payload size.
    static constexpr Default table[] = {
        {"oneway", 100, 50, 32, 400000, 200},  {"twoway", 100, 50, 32, 400000, 200},
        {"latency", 100, 50, 32, 0, 200},      {"pairing", 2000, 50, 32, 0, 200},
        {"idle", 9000, 100, 32, 0, 200},          {"binary64k", 20, 20, 8, 20000, 65536},
        {"nodedeath", 1000, 50, 32, 0, 200},
    };
    // Scenarios get distinct client-IP ranges, so runs against one server stay under its per-IP limit.
    std::uint32_t range = 1;
    // range advances on every row, so a scenario's base is its row number shifted by 20: idle, the
    // fifth row, gets 5 << 20, client IPs from 10.80.0.0. Only fields still zero are filled, so
    // options given on the command line win.
    for (const auto& d : table) {
        if (o.scenario == d.scenario) {
            if (o.pairs == 0) o.pairs = d.pairs;
            if (o.messages == 0) o.messages = d.messages;
            if (o.window == 0) o.window = d.window;
            if (o.size == 0) o.size = d.size;
            if (o.concurrency == 0) o.concurrency = d.concurrency;
            if (o.ip_base == 0) o.ip_base = range << 20;
        }
        ++range;
    }
}

void raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

constexpr const char* USAGE =
    "usage: relay_load --scenario oneway|twoway|latency|pairing|idle|binary64k|nodedeath --mode ws|wss|floor\n"
    "                  --port N (--pid SERVER_PID | --pids PID,PID...) [--app-port N] [--nats-pid PID]\n"
    "                  [--kill-pid PID] [--target LABEL] [--pairs N] [--concurrency N]\n"
    "                  [--window N] [--messages N] [--size BYTES] [--rate MSG_PER_S] [--seconds S]\n"
    "                  [--max-seconds S] [--ip-base N]\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string> args;
    // Arguments are read as key and value pairs; a key given twice keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (!key.starts_with("--")) {
            fmt::print(stderr, "{}", USAGE);
            return 2;
        }
        args[key.substr(2)] = argv[i + 1];
    }
    try {
        // std::map visits keys in sorted order, so "pids" is applied after "pid" and replaces it
        // when both are given.
        for (const auto& [k, v] : args) {
            // Any mode other than wss or floor means ws.
            if (k == "scenario") o.scenario = v;
            else if (k == "mode") o.mode = v == "wss" ? Mode::wss : v == "floor" ? Mode::floor : Mode::ws;
            else if (k == "target") o.target = v;
            else if (k == "port") o.port = static_cast<std::uint16_t>(std::stoi(v));
            else if (k == "app-port") o.app_port = static_cast<std::uint16_t>(std::stoi(v));
            else if (k == "pid") o.pids = {std::stoi(v)};
            else if (k == "pids") {
                o.pids.clear();
                std::istringstream list(v);
                for (std::string pid; std::getline(list, pid, ',');) o.pids.push_back(std::stoi(pid));
            }
            else if (k == "nats-pid") o.nats_pid = std::stoi(v);
            else if (k == "kill-pid") o.kill_pid = std::stoi(v);
            else if (k == "pairs") o.pairs = std::stoi(v);
            else if (k == "concurrency") o.concurrency = std::stoi(v);
            else if (k == "window") o.window = std::stoi(v);
            else if (k == "messages") o.messages = std::stol(v);
            else if (k == "size") o.size = std::stoul(v);
            else if (k == "rate") o.rate = std::stod(v);
            else if (k == "seconds") o.seconds = std::stod(v);
            else if (k == "max-seconds") o.max_seconds = std::stod(v);
            else if (k == "ip-base") o.ip_base = static_cast<std::uint32_t>(std::stoul(v));
            else throw std::invalid_argument(k);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "bad argument ({})\n{}", e.what(), USAGE);
        return 2;
    }
    if (o.scenario.empty() || o.port == 0 || o.pids.empty()) {
        fmt::print(stderr, "{}", USAGE);
        return 2;
    }
    apply_defaults(o);
    // Fallbacks for a scenario with no table row; its pairs stay zero and are refused just below
    // unless given.
    if (o.window <= 0) o.window = 32;
    if (o.concurrency <= 0) o.concurrency = 50;
    if (o.pairs <= 0 || o.size < 48) {
        fmt::print(stderr, "pairs must be positive and size at least 48 bytes\n");
        return 2;
    }
    // Each server must be readable now, or every CPU figure would be -1.
    for (const int pid : o.pids)
        if (!ServerStats{pid}.cpu_seconds()) {
            fmt::print(stderr, "no process {} to measure\n", pid);
            return 2;
        }
    if (o.nats_pid && !ServerStats{o.nats_pid}.cpu_seconds()) {
        fmt::print(stderr, "no process {} to measure\n", o.nats_pid);
        return 2;
    }
    if (o.scenario == "nodedeath" && (o.kill_pid == 0 || o.app_port == 0 || o.app_port == o.port)) {
        fmt::print(stderr, "nodedeath needs --app-port (another server) and --kill-pid (its process)\n");
        return 2;
    }
    // Plain sends pass MSG_NOSIGNAL, but SSL_write writes to the socket without it, so a closed
    // peer would otherwise end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The idle default alone opens 18000 sockets, two per pair.
    raise_fd_limit();
    Load load(o);
    return load.run();
}
