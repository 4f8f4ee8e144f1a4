// The soak command's client (bench/soak.sh starts the relays and this). For
// a given time it runs the fault mix of the fault tests against a running
// relay, all at once: pairings coming and going in every way a client can
// leave, clients vanishing half-way, half-open clients, checked relaying,
// and now and then a flood towards an App that reads nothing. Then it waits
// for the relay to settle and judges it by what it shows from outside.
// Exit status 1 on any anomaly, 2 on bad arguments.

#include "support/fault_mix.hpp"
#include "support/relay_probe.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <random>
#include <thread>

namespace {

namespace net = boost::asio;
using namespace oskrel::test;
using Clock = std::chrono::steady_clock;

/** A relay under soak, and what it looked like before. */
struct Target {
    std::string name;
    RelayAddress address;
    std::uint16_t health_port = 0;
    pid_t pid = 0;
    std::size_t fds_before = 0;
    std::uint64_t rss_before_kib = 0;
    std::uint64_t anon_before_kib = 0;
    std::uint64_t rss_peak_sampled_kib = 0;
    double cpu_seconds_before = 0;
    double cpu_seconds_at_progress = 0;
    Ledger ledger;
    std::vector<IpPool> ips;
    std::vector<std::string> findings;  // anomalies seen from outside
    Settled settled;                    // once the mix has ended
    std::uint64_t rss_after_kib = 0;
    std::uint64_t anon_after_kib = 0;
};

struct Options {
    std::uint16_t port = 0, health_port = 0, tls_port = 0, tls_health_port = 0;
    pid_t pid = 0, tls_pid = 0;
    unsigned seconds = 600;
    std::uint64_t seed = std::random_device{}();
    // The lanes run closed-loop, so the relays' core is busy whatever their
    // number; more of them only queue more connects at once. With 300 churn
    // lanes, bursts overflowed the relay's accept backlog (128) and some
    // connects then took seconds of SYN retries (see bench/README.md, Soak).
    std::size_t churn_lanes = 200;
    std::size_t integrity_lanes = 24;
    unsigned threads = 1;
    unsigned ip_base = 1;  // second octet of the first client addresses (10.N.x.y)
};

/** The lanes of one target, by their role. */
struct Roles {
    std::size_t churn = 0, integrity = 0, vanish = 0, half_open = 0, flood = 0;
    std::size_t total() const { return churn + integrity + vanish + half_open + flood; }
};

// A flood takes a few seconds of both cores; one every half minute leaves
// the rest of the mix most of the time.
constexpr auto FLOOD_PAUSE = std::chrono::seconds(30);
// In flight per flood: one 64 MiB message being written to the App, one
// queued (the queue holds at most 65 MiB), one being read from the Agent,
// and the reading buffer's growth; anything far beyond this is unbounded.
constexpr std::uint64_t FLOOD_RSS_BOUND_KIB = 6 * 64 * 1024;
constexpr auto SETTLE_BOUND = std::chrono::seconds(30);
// What the relay may hold after the run beyond its start. Its live heap at
// rest after a soak is about half a MiB (heap profiles of a plain and a TLS
// relay: OpenSSL's tables and the per-IP limiter's windows of the last
// minutes); the rest is pages the allocator keeps with a few live blocks on
// them, measured at 3 to 8 MiB after runs from 30 s to 10 minutes alike. A
// 10-minute run has about 500 000 connections, so a leak of 32 bytes per
// connection already goes past this.
constexpr std::uint64_t RETAINED_BOUND_KIB = 16 * 1024;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "relay_soak: %s\n"
                 "usage: relay_soak --port N --health-port N --pid PID --seconds S\n"
                 "                  [--tls-port N --tls-health-port N --tls-pid PID] [--seed N]\n"
                 "                  [--churn-lanes N] [--integrity-lanes N] [--threads N] [--ip-base N]\n"
                 "(--ip-base: client addresses start at 10.N.0.0; another N lets a second run against\n"
                 " the same relay start within a minute of the first without meeting its per-IP limit)\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) usage("every flag takes a value");
        const unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
        if (flag == "--port") o.port = static_cast<std::uint16_t>(value);
        else if (flag == "--health-port") o.health_port = static_cast<std::uint16_t>(value);
        else if (flag == "--pid") o.pid = static_cast<pid_t>(value);
        else if (flag == "--tls-port") o.tls_port = static_cast<std::uint16_t>(value);
        else if (flag == "--tls-health-port") o.tls_health_port = static_cast<std::uint16_t>(value);
        else if (flag == "--tls-pid") o.tls_pid = static_cast<pid_t>(value);
        else if (flag == "--seconds") o.seconds = static_cast<unsigned>(value);
        else if (flag == "--seed") o.seed = value;
        else if (flag == "--churn-lanes") o.churn_lanes = value;
        else if (flag == "--integrity-lanes") o.integrity_lanes = value;
        else if (flag == "--threads") o.threads = static_cast<unsigned>(std::max(1ULL, value));
        else if (flag == "--ip-base") o.ip_base = static_cast<unsigned>(value);
        else usage("unknown flag");
    }
    if (o.port == 0 || o.health_port == 0 || o.pid == 0 || o.seconds == 0) usage("--port, --health-port, --pid and --seconds are required");
    if ((o.tls_port != 0) != (o.tls_pid != 0) || (o.tls_port != 0) != (o.tls_health_port != 0))
        usage("--tls-port, --tls-health-port and --tls-pid go together");
    return o;
}

std::uint64_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS").value_or(0); }
/**
 * The anonymous part of RSS: heap, stacks and buffers, what the relay holds.
 * The rest is the program's and its libraries' code and data pages, read in
 * from their files as more of their paths run (a first TLS alert, an error
 * text); they are shared and the kernel may drop them at any time.
 */
std::uint64_t anon_kib(pid_t pid) { return status_kib(pid, "RssAnon").value_or(0); }

/** User and system CPU of all the process's threads, from /proc/PID/stat. */
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command, which may hold spaces: state is field 3, utime 14, stime 15.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string mib(std::uint64_t kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024); }

/** Gets a relay ready for counting: every worker has had its first connections. */
bool prepare(Target& t, const Options& o) {
    for (unsigned i = 0; i < o.threads; ++i) t.ips.emplace_back(static_cast<std::uint8_t>(o.ip_base + 8 * i));
    Ledger warm_up;
    const LaneSetup setup{.relay = t.address, .health_port = t.health_port, .ledger = &warm_up, .ips = &t.ips, .seed = 1, .name = "warm"};
    run_lanes(setup, 1, [](Lane& lane) -> net::awaitable<void> {
        for (int i = 0; i < 8; ++i) co_await probe_pair(lane);
    }, [] {}, std::chrono::seconds(60));
    const Settled settled = wait_settled(t.health_port, t.pid, std::nullopt, SETTLE_BOUND);
    const auto fds = steady_descriptors(t.pid);
    if (warm_up.anomaly_count() != 0 || !settled.reached || !fds) {
        std::fprintf(stderr, "%s relay: not ready (%s)\n", t.name.c_str(),
                     warm_up.anomaly_count() != 0 ? warm_up.anomalies().front().c_str() : describe(settled).c_str());
        return false;
    }
    t.fds_before = *fds;
    t.cpu_seconds_before = t.cpu_seconds_at_progress = cpu_seconds(t.pid);
    t.rss_before_kib = rss_kib(t.pid);
    t.anon_before_kib = anon_kib(t.pid);
    return true;
}

/** Each lane repeats its role's scenario until `until`. */
std::function<net::awaitable<void>(Lane&)> mix(const Roles& roles, bool tls, Clock::time_point until) {
    return [roles, tls, until](Lane& lane) -> net::awaitable<void> {
        std::size_t i = lane.index;
        if (i < roles.churn) {
            while (Clock::now() < until) co_await churn_cycle(lane);
            co_return;
        }
        i -= roles.churn;
        if (i < roles.integrity) {
            const IntegrityPlan plan{.messages_per_way = 50, .window = 8, .large_share = 0.02, .fragmented_share = 0.4};
            while (Clock::now() < until) co_await integrity_pair(lane, plan);
            co_return;
        }
        i -= roles.integrity;
        if (i < roles.vanish) {
            std::vector<const VanishCase*> cases;
            for (const VanishCase& c : vanish_cases())
                if (tls || c.phase != Phase::Handshake) cases.push_back(&c);
            while (Clock::now() < until) co_await vanish_once(lane, *cases[lane.rng() % cases.size()]);
            co_return;
        }
        i -= roles.vanish;
        if (i < roles.half_open) {
            const auto cases = half_open_cases();
            while (Clock::now() < until) co_await half_open_once(lane, cases[lane.rng() % cases.size()]);
            co_return;
        }
        net::steady_timer pause(lane.executor);
        while (Clock::now() + FLOOD_PAUSE < until) {
            pause.expires_after(FLOOD_PAUSE);
            co_await pause.async_wait(net::use_awaitable);
            co_await flood_once(lane);
        }
    };
}

std::uint64_t injected(const Ledger& ledger) {
    std::uint64_t n = 0;
    for (const auto& [name, count] : ledger.counters())
        if (name != "cycles" && name != "messages checked" && !name.starts_with("flood: 64") && !name.starts_with("fragmented"))
            n += count;
    return n;
}

std::string progress_line(Target& t, double interval_seconds) {
    const double cpu = cpu_seconds(t.pid);
    const double busy = 100 * (cpu - t.cpu_seconds_at_progress) / interval_seconds;
    t.cpu_seconds_at_progress = cpu;
    const auto gauges = read_gauges(t.health_port);
    const auto fds = open_descriptors(t.pid);
    return fmt::format("{}: cycles {} checked {} faults {} anomalies {} | relay CPU {:.0f} % RSS {} (peak {}) fds {} open {} agents {}",
                       t.name, t.ledger.get("cycles"), t.ledger.get("messages checked"), injected(t.ledger),
                       t.ledger.anomaly_count(), busy, mib(rss_kib(t.pid)), mib(t.rss_peak_sampled_kib), fds.value_or(0),
                       gauges ? gauges->open_connections : 0, gauges ? gauges->active_agents : 0);
}

/** Settles the relay and records what it shows that it should not. */
void judge(Target& t) {
    t.settled = wait_settled(t.health_port, t.pid, t.fds_before, SETTLE_BOUND);
    const Settled& settled = t.settled;
    if (!settled.gauges) {
        t.findings.push_back("the health endpoint no longer answers (relay gone?)");
        return;
    }
    const RelayGauges& g = *settled.gauges;
    if (g.listed_agents != 0 || g.active_agents != 0)
        t.findings.push_back(fmt::format("leftover Agents: listing {}, gauge {}", g.listed_agents, g.active_agents));
    if (g.open_connections != 0 || g.active_apps != 0 || g.queued_bytes != 0 || g.listed_apps != 0)
        t.findings.push_back(fmt::format("gauges not back to 0: {}", describe(settled)));
    if (settled.descriptors != t.fds_before)
        t.findings.push_back(fmt::format("descriptor leak: {} before, {} after", t.fds_before, settled.descriptors.value_or(0)));
    // Freed memory may reach the system a little later than the last close.
    const auto grown = [&](std::uint64_t anon) { return anon > t.anon_before_kib + RETAINED_BOUND_KIB; };
    std::uint64_t anon = anon_kib(t.pid);
    for (int i = 0; i < 100 && grown(anon); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        anon = anon_kib(t.pid);
    }
    t.anon_after_kib = anon;
    t.rss_after_kib = rss_kib(t.pid);
    if (grown(anon))
        t.findings.push_back(fmt::format("anonymous RSS not back within {} of the start: {} before, {} after",
                                         mib(RETAINED_BOUND_KIB), mib(t.anon_before_kib), mib(anon)));
}

bool report(Target& t) {
    const std::uint64_t hwm = status_kib(t.pid, "VmHWM").value_or(0);
    fmt::print("\n== {} relay (pid {})\n", t.name, t.pid);
    fmt::print("cycles run:          {}\n", t.ledger.get("cycles"));
    fmt::print("messages checked:    {}\n", t.ledger.get("messages checked"));
    fmt::print("most pairs at once:  {}\n", t.ledger.peak_pairs());
    fmt::print("faults injected by kind:\n");
    for (const auto& [name, count] : t.ledger.counters())
        if (name != "cycles" && name != "messages checked") fmt::print("  {:>9}  {}\n", count, name);
    fmt::print("relay RSS:           before {}, peak {} (VmHWM; sampled {}), final {}\n", mib(t.rss_before_kib), mib(hwm),
               mib(t.rss_peak_sampled_kib), mib(t.rss_after_kib));
    fmt::print("  of it anonymous:   before {}, final {}\n", mib(t.anon_before_kib), mib(t.anon_after_kib));
    fmt::print("relay descriptors:   before {}, after {}\n", t.fds_before, t.settled.descriptors.value_or(0));
    fmt::print("relay CPU:           {:.0f} s over the run\n", cpu_seconds(t.pid) - t.cpu_seconds_before);
    const bool clean = t.ledger.anomaly_count() == 0 && t.findings.empty();
    if (clean) {
        fmt::print("anomalies:           none\n");
        return true;
    }
    fmt::print("anomalies:           {}\n", t.ledger.anomaly_count() + t.findings.size());
    for (const auto& finding : t.findings) fmt::print("  {}\n", finding);
    for (const auto& anomaly : t.ledger.anomalies()) fmt::print("  {}\n", anomaly);
    if (t.ledger.anomaly_count() > t.ledger.anomalies().size())
        fmt::print("  ... and {} more\n", t.ledger.anomaly_count() - t.ledger.anomalies().size());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::vector<std::unique_ptr<Target>> targets;
    targets.push_back(std::make_unique<Target>());
    targets.back()->name = "plain";
    targets.back()->address = RelayAddress{o.port};
    targets.back()->health_port = o.health_port;
    targets.back()->pid = o.pid;
    if (o.tls_port != 0) {
        targets.push_back(std::make_unique<Target>());
        targets.back()->name = "TLS";
        targets.back()->address = RelayAddress{o.tls_port, insecure_tls_client()};
        targets.back()->health_port = o.tls_health_port;
        targets.back()->pid = o.tls_pid;
    }
    for (auto& t : targets)
        if (!prepare(*t, o)) return 1;

    fmt::print("soak: {} s, seed {}, {} churn and {} integrity lanes on the plain relay{}\n", o.seconds, o.seed,
               o.churn_lanes, o.integrity_lanes, targets.size() > 1 ? ", a smaller mix over TLS" : "");
    std::fflush(stdout);
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(o.seconds);
    const Roles plain_roles{.churn = o.churn_lanes, .integrity = o.integrity_lanes, .vanish = 4, .half_open = 2, .flood = 1};
    const Roles tls_roles{.churn = 6, .integrity = 3, .vanish = 2, .half_open = 1, .flood = 0};
    // Lanes finish the round they are in after `until`; a relay that stops answering gets this long.
    const auto limit = std::chrono::seconds(o.seconds) + std::chrono::seconds(180);

    auto next_progress = started + std::chrono::seconds(10);
    const auto tick = [&] {
        for (auto& t : targets) t->rss_peak_sampled_kib = std::max(t->rss_peak_sampled_kib, rss_kib(t->pid));
        if (Clock::now() < next_progress) return;
        next_progress += std::chrono::seconds(10);
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        for (auto& t : targets) fmt::print("[{:>5} s] {}\n", elapsed, progress_line(*t, 10));
        std::fflush(stdout);
    };
    std::optional<std::thread> tls_run;
    bool tls_in_time = true;
    if (targets.size() > 1) {
        Target& t = *targets[1];
        tls_run.emplace([&t, &o, &tls_roles, until, limit, &tls_in_time] {
            const LaneSetup setup{.relay = t.address, .health_port = t.health_port, .ledger = &t.ledger, .ips = &t.ips,
                                  .seed = o.seed + 1, .name = "tls"};
            tls_in_time = run_lanes(setup, tls_roles.total(), mix(tls_roles, true, until), [] {}, limit);
        });
    }
    Target& plain = *targets[0];
    const LaneSetup setup{.relay = plain.address, .health_port = plain.health_port, .ledger = &plain.ledger,
                          .ips = &plain.ips, .seed = o.seed, .name = "lane"};
    const bool in_time = run_lanes(setup, plain_roles.total(), mix(plain_roles, false, until), tick, limit);
    if (tls_run) tls_run->join();
    if (!in_time) plain.findings.push_back("the clients did not finish: the relay stopped answering");
    if (!tls_in_time) targets[1]->findings.push_back("the clients did not finish: the relay stopped answering");
    const auto ran = std::chrono::duration<double>(Clock::now() - started).count();

    for (auto& t : targets) {
        judge(*t);
        // The flood's share of memory must stay bounded.
        if (t->ledger.get("flood: pairings") > 0 && t->rss_peak_sampled_kib > t->rss_before_kib + FLOOD_RSS_BOUND_KIB)
            t->findings.push_back(fmt::format("RSS during floods reached {}, above the {} bound over the start",
                                              mib(t->rss_peak_sampled_kib), mib(FLOOD_RSS_BOUND_KIB)));
    }
    fmt::print("\nsoak ran {:.0f} s (seed {})\n", ran, o.seed);
    bool clean = true;
    for (auto& t : targets) clean &= report(*t);
    fmt::print("\n{}\n", clean ? "no anomaly" : "ANOMALIES FOUND");
    return clean ? 0 : 1;
}
