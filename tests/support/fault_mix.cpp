/*
 * Drives many simulated Agents and Apps against one relay and checks every message and notice the
 * relay delivers. Each lane runs as a coroutine on one of several single-threaded io_contexts.
 * Messages carry their pair, direction and sequence number, and their content is derived from
 * those, so check_message can tell loss, reordering, misdelivery and corruption apart. A Step
 * holds one scenario's routing key and lane; the step helpers do nothing once it has failed, and
 * only its first failure reaches the shared Ledger. run_lanes spawns churn, integrity, flood,
 * vanishing and half-open scenarios and stops them at a time limit.
 */
#include "support/fault_mix.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace oskrel::test {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completions come back as tuples carrying the error code instead of throwing, so a cancelled
// timer or a failed read is an ordinary result.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

const std::string MATCHED = R"({"type":"matched"})";
const std::string PEER_GONE = R"({"type":"peer_gone"})";
const std::string AGENT_GONE = R"({"type":"agent_gone"})";
const std::string SESSION_REPLACED = R"({"type":"session_replaced","reason":"another device connected"})";

// ---- checked messages ----

constexpr std::string_view TEXT_HEAD = R"({"type":"p2p_check","pair":")";
constexpr std::string_view BINARY_MAGIC = "OSKB";

// Advances state by a fixed increment and mixes it into a 64-bit output. The same starting state
// always gives the same sequence, which lets the receiver rebuild the content that was sent.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Pair, sequence and direction all enter the seed, so two messages that differ in any of them get
// different content.
std::uint64_t content_seed(Stamp stamp) {
    return (std::uint64_t{stamp.pair} << 32) ^ (stamp.seq * 0x100000001B3ULL) ^ static_cast<std::uint64_t>(stamp.way);
}

// Fixed-width hex fields (8 digits for pair and size, 16 for seq) give the head the same length
// for every stamp. The size field is the message's total length, not the head's.
std::string text_head(Stamp stamp, std::size_t size) {
    return fmt::format(R"({}{:08x}","way":"{}","seq":"{:016x}","size":"{:08x}","pad":")", TEXT_HEAD, stamp.pair,
                       stamp.way == Way::ToApp ? 'p' : 'a', stamp.seq, size);
}

// checked_message raises size to CHECKED_TEXT_MIN first, so the head and the closing two bytes
// fit.
std::string checked_text(Stamp stamp, std::size_t size) {
    std::string out = text_head(stamp, size);
    out.reserve(size);
    // Multi-byte characters and an escape, so that a fragment cut can fall
    // inside a character and nothing may be unescaped on the way.
    static constexpr std::array<std::string_view, 16> PIECES{"a", "b", "c", "d", "e", "f", "0", "1", "2", "3",
                                                             "\xC3\xA9", "\xC3\xBC", "\xE2\x9C\x93", "\xE2\x82\xAC",
                                                             "\xF0\x9F\x98\x80", "\\n"};
    std::uint64_t state = content_seed(stamp);
    // The body stops 2 bytes short of size, leaving room for the closing quote and brace.
    const std::size_t body_end = size - 2;
    while (out.size() < body_end) {
        const auto piece = PIECES[splitmix(state) % PIECES.size()];
        // A piece that would overrun body_end is replaced by one ASCII x, so the text lands on
        // exactly size bytes. For example, with 3 bytes left, a 4-byte emoji becomes x and later
        // draws fill the last 2. The draw happens either way, so the receiver's rebuild follows
        // the same sequence.
        out += out.size() + piece.size() <= body_end ? piece : std::string_view("x");
    }
    out += "\"}";
    return out;
}

// Little-endian: byte i of value goes to out[at + i], and out must already be long enough to hold
// all of them.
void put_le(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Assembles the bytes from the highest address down, so get_le returns what put_le wrote at the
// same place and width.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(in[at + i]);
    return value;
}

// Layout: the magic in bytes 0–3, the pair in 4–7, the way at 8, bytes 9–15 left zero, seq in
// 16–23, the total size in 24–27. Pseudo-random bytes follow from CHECKED_BINARY_MIN on; they are
// drawn 8 at a time, and the last draw is cut to what remains.
std::string checked_binary(Stamp stamp, std::size_t size) {
    std::string out(size, '\0');
    std::memcpy(out.data(), BINARY_MAGIC.data(), BINARY_MAGIC.size());
    put_le(out, 4, stamp.pair, 4);
    out[8] = static_cast<char>(stamp.way);
    put_le(out, 16, stamp.seq, 8);
    put_le(out, 24, size, 4);
    std::uint64_t state = content_seed(stamp);
    for (std::size_t i = CHECKED_BINARY_MIN; i < size; i += 8) {
        const std::uint64_t r = splitmix(state);
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(r >> (8 * j));
    }
    return out;
}

// Only lower-case hex digits count, as fmt's {:x} writes them. A bad digit, or a field running
// past the text, yields nothing; "000000ff" gives 255.
std::optional<std::uint64_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text.substr(at, digits)) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return value;
}

// Renders a received frame for an anomaly report. Printable ASCII is kept as is and other bytes
// become \xNN, up to 160 payload bytes, followed by the full length when there were more.
std::string shown(const Incoming& got) {
    if (got.kind == Got::Binary) return fmt::format("a binary of {} bytes", got.payload.size());
    std::string text;
    for (char c : std::string_view(got.payload).substr(0, 160)) {
        const auto b = static_cast<unsigned char>(c);
        text += b >= 0x20 && b < 0x7F ? std::string(1, c) : fmt::format("\\x{:02x}", b);
    }
    if (got.payload.size() > 160) text += fmt::format("... ({} bytes)", got.payload.size());
    if (got.kind == Got::Text) return fmt::format("text '{}'", text);
    if (got.kind == Got::Close) return fmt::format("Close {}", got.close_code());
    // End, Failed, Timeout or Malformed with no payload shows just the kind's name.
    return text.empty() ? got_name(got.kind) : fmt::format("{} ({})", got_name(got.kind), text);
}

}  // namespace

// Sizes below the kind's minimum are raised to it, so the sender and check_message, which rebuilds
// the message from the size it carries, produce the same bytes.
std::string checked_message(bool text, Stamp stamp, std::size_t size) {
    return text ? checked_text(stamp, std::max(size, CHECKED_TEXT_MIN))
                : checked_binary(stamp, std::max(size, CHECKED_BINARY_MIN));
}

std::string check_message(const Incoming& got, Stamp expected) {
    std::optional<Stamp> stamp;
    std::optional<std::uint64_t> size;
    // Only the first CHECKED_TEXT_MIN bytes are searched, so a label that happens to appear in the
    // random padding is not taken for a field.
    if (got.kind == Got::Text && got.payload.starts_with(TEXT_HEAD)) {
        const std::string_view head = std::string_view(got.payload).substr(0, CHECKED_TEXT_MIN);
        const auto field = [&](std::string_view label, std::size_t digits) -> std::optional<std::uint64_t> {
            const auto at = head.find(label);
            return at == std::string_view::npos ? std::nullopt : hex_at(head, at + label.size(), digits);
        };
        const auto pair = field(R"("pair":")", 8);
        const auto seq = field(R"("seq":")", 16);
        size = field(R"("size":")", 8);
        const auto way = head.find(R"("way":")");
        // 7 is the length of "way":", so the next character is the direction: p is towards the App
        // and a towards the Agent. Anything else leaves the stamp unread.
        const char way_char = way == std::string_view::npos || way + 7 >= head.size() ? '?' : head[way + 7];
        if (pair && seq && (way_char == 'p' || way_char == 'a'))
            stamp = Stamp{static_cast<std::uint32_t>(*pair), way_char == 'p' ? Way::ToApp : Way::ToAgent, *seq};
    } else if (got.kind == Got::Binary && got.payload.size() >= CHECKED_BINARY_MIN &&
               got.payload.starts_with(BINARY_MAGIC)) {
        const std::string_view p = got.payload;
        // A way byte that names neither direction then fails the comparison with expected.way
        // below and is reported as a misdelivery.
        stamp = Stamp{static_cast<std::uint32_t>(get_le(p, 4, 4)), static_cast<Way>(p[8]), get_le(p, 16, 8)};
        size = get_le(p, 24, 4);
    } else if (got.kind != Got::Text && got.kind != Got::Binary) {
        return fmt::format("expected pair {} message {} but got {}", expected.pair, expected.seq, shown(got));
    }
    if (!stamp || !size)
        return fmt::format("corrupted: pair {} message {} due, got unreadable {}", expected.pair, expected.seq,
                           shown(got));
    // Checked before the sequence number, so a message belonging to another pair or direction is
    // reported as misdelivered rather than lost.
    if (stamp->pair != expected.pair || stamp->way != expected.way)
        return fmt::format("misdelivered: pair {} ({}) message {} arrived where pair {} ({}) message {} was due",
                           stamp->pair, stamp->way == Way::ToApp ? "to App" : "to Agent", stamp->seq, expected.pair,
                           expected.way == Way::ToApp ? "to App" : "to Agent", expected.seq);
    if (stamp->seq != expected.seq)
        return fmt::format("lost or reordered: pair {} got message {} where {} was due", expected.pair, stamp->seq,
                           expected.seq);
    // The expected bytes are rebuilt from the stamp and size the message itself claims, so a body
    // that is cut or altered behind an intact head shows where it departs. For example, if 1000
    // bytes are claimed, 600 arrive and all match, mismatch reports byte 600.
    const std::string want = checked_message(got.kind == Got::Text, *stamp, *size);
    if (got.payload != want) {
        const auto diff = std::mismatch(want.begin(), want.end(), got.payload.begin(), got.payload.end());
        return fmt::format("corrupted: pair {} message {} ({} bytes sent as {}) differs from byte {} on, {} bytes arrived",
                           expected.pair, expected.seq, want.size(), got.kind == Got::Text ? "text" : "binary",
                           diff.first - want.begin(), got.payload.size());
    }
    // An empty string means that the message is exactly the one due.
    return {};
}

// ---- bookkeeping ----

void Ledger::add(std::string_view counter, std::uint64_t n) {
    // The map compares with std::less<>, so find takes the string_view without building a string.
    // A counter is inserted at 0 the first time it is named.
    const std::lock_guard lock(mutex_);
    auto it = counters_.find(counter);
    if (it == counters_.end()) it = counters_.emplace(std::string(counter), 0).first;
    it->second += n;
}

// Every anomaly is counted, but only the first KEPT texts are stored.
void Ledger::anomaly(std::string what) {
    const std::lock_guard lock(mutex_);
    ++anomaly_count_;
    if (anomalies_.size() < KEPT) anomalies_.push_back(std::move(what));
}

std::uint64_t Ledger::get(std::string_view counter) const {
    const std::lock_guard lock(mutex_);
    const auto it = counters_.find(counter);
    return it == counters_.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t, std::less<>> Ledger::counters() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<std::string> Ledger::anomalies() const {
    const std::lock_guard lock(mutex_);
    return anomalies_;
}

std::uint64_t Ledger::anomaly_count() const {
    const std::lock_guard lock(mutex_);
    return anomaly_count_;
}

// Records a new peak of live pairs without a lock. compare_exchange_weak reloads peak when another
// thread has changed it, and the loop ends once the stored peak is at least now.
void Ledger::pair_started() {
    const std::int64_t now = ++live_pairs_;
    std::int64_t peak = peak_pairs_.load();
    while (now > peak && !peak_pairs_.compare_exchange_weak(peak, now)) {
    }
}

void Ledger::pair_ended() { --live_pairs_; }

std::string IpPool::next_header() {
    // The relay admits 10 per address and 60 s, counted when it reads the
    // request. The margin covers a connect that waits out SYN retries (up to
    // a step's time-out) when a busy relay's accept queue overflows.
    constexpr std::size_t LIMIT = 10;
    constexpr auto WINDOW = std::chrono::seconds(80);
    const auto now = Clock::now();
    // An index equal to the size means that no address has room yet.
    std::size_t index = uses_.size();
    // Looks at each address once, starting after the one given out last. Uses older than the
    // window are dropped first, and the first address with fewer than 10 uses in the last 80 s is
    // taken.
    for (std::size_t tried = 0; tried < uses_.size(); ++tried) {
        const std::size_t i = cursor_++ % uses_.size();
        auto& uses = uses_[i];
        std::erase_if(uses, [&](Clock::time_point t) { return now - t >= WINDOW; });
        if (uses.size() < LIMIT) {
            index = i;
            break;
        }
    }
    // Every address is full, so a new one is added and used.
    if (index == uses_.size()) uses_.emplace_back();
    uses_[index].push_back(now);
    // The index is spread over the last three octets, with the part above 16 bits added to
    // second_octet_. For example, index 300 gives 10.s.1.44, where s is second_octet_.
    return fmt::format("X-Real-IP: 10.{}.{}.{}\r\n", (second_octet_ + (index >> 16)) & 0xFF, (index >> 8) & 0xFF,
                       index & 0xFF);
}

// 28 bits of the counter, as 7 hex digits, follow the kind character. The first 8 bytes, which the
// relay's listing shows, are therefore distinct for 2^28 keys across all lanes; the counter value
// 26 with kind c gives c000001a.
std::string unique_key(char kind, std::string_view lane_name) {
    static std::atomic<std::uint32_t> counter{0};
    return fmt::format("{}{:07x}-{}", kind, counter.fetch_add(1) & 0xFFFFFFF, lane_name);
}

namespace {

// Starts at 1 and is shared by every lane and thread, so pair numbers differ within a run until
// the counter wraps.
std::uint32_t next_pair_id() {
    static std::atomic<std::uint32_t> counter{0};
    return ++counter;
}

// ---- one scenario's steps ----

using Client = std::unique_ptr<AsyncRawWs>;

enum class Leave : std::uint8_t { CloseFrame, Fin, Reset };

const char* leave_name(Leave leave) {
    switch (leave) {
    case Leave::CloseFrame: return "left by Close frame";
    case Leave::Fin: return "left by FIN";
    case Leave::Reset: return "left by reset";
    }
    return "?";
}

/** One checked conversation between an Agent and an App (a replacement starts a new one). */
struct Link {
    // Each Link draws a new pair number, so messages of a replacement conversation cannot pass for
    // the old one's.
    std::uint32_t pair = next_pair_id();
    // The next sequence number in each direction; it is used and then incremented.
    std::uint64_t to_app = 0;
    std::uint64_t to_agent = 0;
};

/**
 * One scenario run under one routing key. Only its first failure is
 * reported: what follows it is usually the same fault seen again.
 */
class Step {
public:
    Step(Lane& lane, char kind) : lane(lane), key(unique_key(kind, lane.name)) {}
    // Balances mark_paired, so the ledger's live count drops however the scenario ends.
    ~Step() {
        if (paired_) lane.ledger->pair_ended();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    Lane& lane;
    const std::string key;

    std::string prefix() const { return key.substr(0, 8); }
    bool failed() const { return failed_; }

    // Returns false so that helpers can co_return s.fail(...) as their result. Only the first call
    // reports anything.
    bool fail(std::string_view what) {
        if (!failed_) lane.ledger->anomaly(fmt::format("{} key {}: {}", lane.name, key, what));
        failed_ = true;
        return false;
    }

    void count(std::string_view counter, std::uint64_t n = 1) { lane.ledger->add(counter, n); }

    // A step counts as at most one live pair, however often it is marked.
    void mark_paired() {
        if (!paired_) lane.ledger->pair_started();
        paired_ = true;
    }

    std::string first_message(std::string_view type) const {
        return fmt::format(R"({{"type":"{}","token":"{}"}})", type, key);
    }

    // Draws a number below the total weight and walks the list. With weights 4, 3 and 3, a draw of
    // 5 passes the first entry (5 ≥ 4), becomes 1, and picks the second. The weights must total
    // more than zero.
    template <class T>
    T pick(std::initializer_list<std::pair<T, int>> weighted) {
        int total = 0;
        for (const auto& [value, weight] : weighted) total += weight;
        int r = static_cast<int>(lane.rng() % static_cast<std::uint64_t>(total));
        for (const auto& [value, weight] : weighted) {
            if (r < weight) return value;
            r -= weight;
        }
        return weighted.begin()->first;
    }
    bool coin(double p = 0.5) { return std::uniform_real_distribution<double>(0, 1)(lane.rng) < p; }
    std::size_t uniform(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(lane.rng);
    }

private:
    bool failed_ = false;
    bool paired_ = false;
};

// Every step below does nothing once its Step has failed, and takes clients
// as `Client&`: the scenarios then read as plain sequences.
//
// No condition here holds a co_await: GCC 12 miscompiles some coroutines
// whose conditions do (the parameters they copy come out wrong), so every
// awaited result is named first.

net::awaitable<Client> open_client(Step& s, std::string_view who) {
    if (s.failed()) co_return nullptr;
    // Each client takes its mask seed from the lane's generator.
    auto c = std::make_unique<AsyncRawWs>(s.lane.executor, s.lane.relay, s.lane.rng());
    // The X-Real-IP comes from the lane's address pool, which keeps each address under the relay's
    // per-IP limit.
    const bool opened = co_await c->open(s.lane.ips->next_header(), s.lane.timeout);
    if (!opened) {
        s.fail(fmt::format("{}: the upgrade was refused or did not finish", who));
        co_return nullptr;
    }
    co_return c;
}

net::awaitable<bool> expect(Step& s, Client& c, const std::string& text, std::string_view who) {
    if (s.failed()) co_return false;
    // Anything but the exact text fails the step, with what arrived in the report: another text, a
    // Close, End or Timeout.
    const Incoming got = co_await c->next(s.lane.timeout);
    if (got.kind == Got::Text && got.payload == text) co_return true;
    co_return s.fail(fmt::format("{} expected {} but got {}", who, text, shown(got)));
}

/** The relay ends the connection itself: a FIN, with or without a Close frame before it. */
net::awaitable<bool> expect_end(Step& s, Client& c, std::string_view who) {
    if (s.failed()) co_return false;
    Incoming got = co_await c->next(s.lane.timeout);
    // One Close may come before the FIN; a second Close or any other frame fails the step.
    if (got.kind == Got::Close) got = co_await c->next(s.lane.timeout);
    if (got.kind == Got::End) co_return true;
    co_return s.fail(fmt::format("{} expected the relay to end the connection but got {}", who, shown(got)));
}

net::awaitable<bool> send_first_message(Step& s, Client& c, std::string_view type, std::string_view who) {
    if (s.failed()) co_return false;
    const bool sent = co_await c->send_message(Op::Text, s.first_message(type));
    if (sent) co_return true;
    co_return s.fail(fmt::format("{}: the relay refused its first message", who));
}

/** An Agent registered: the relay answers nothing to a registration, so a Ping behind it tells when it is done. */
net::awaitable<Client> register_agent(Step& s, std::string_view who = "Agent") {
    auto c = co_await open_client(s, who);
    if (!c) co_return nullptr;
    // Both frames go out in one write. A Pong answering the Ping behind the registration shows
    // that the registration in front of it has been read.
    const bool sent = co_await c->send_raw(masked_frame(Op::Text, s.first_message("register"), true, 0x1234abcd) +
                                           masked_frame(Op::Ping, "registered?", true, 0x5a5a0101));
    if (!sent) {
        s.fail(fmt::format("{}: the relay refused the registration's bytes", who));
        co_return nullptr;
    }
    const Incoming got = co_await c->next(s.lane.timeout);
    if (got.kind != Got::Pong || got.payload != "registered?") {
        s.fail(fmt::format("{} expected the Pong behind its registration but got {}", who, shown(got)));
        co_return nullptr;
    }
    co_return c;
}

net::awaitable<Client> connect_app(Step& s, std::string_view who = "App") {
    auto c = co_await open_client(s, who);
    if (!c) co_return nullptr;
    const bool sent = co_await send_first_message(s, c, "connect", who);
    if (!sent) co_return nullptr;
    co_return c;
}

/** An Agent and an App under the step's key, both told they are matched. */
net::awaitable<bool> pair_up(Step& s, Client& agent, Client& app) {
    // Each helper does nothing after a failure, so the four calls run in turn and the outcome is
    // read once at the end. The App's matched is read before the Agent's.
    agent = co_await register_agent(s);
    app = co_await connect_app(s);
    co_await expect(s, app, MATCHED, "App");
    co_await expect(s, agent, MATCHED, "Agent");
    if (s.failed()) co_return false;
    s.mark_paired();
    co_return true;
}

// 1 to 3 cuts anywhere in 0..size, sorted ascending as send_message expects. They may repeat or
// fall at either end.
std::vector<std::size_t> random_cuts(Step& s, std::size_t size) {
    std::vector<std::size_t> cuts(s.uniform(1, 3));
    for (auto& cut : cuts) cut = s.uniform(0, size);
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

/** One checked message from `from` to `to`, sent whole or in fragments. */
net::awaitable<bool> relay_one(Step& s, Client& from, Client& to, Stamp stamp, bool text, std::size_t size,
                               bool fragmented) {
    if (s.failed()) co_return false;
    // The message can be longer than size when size is below the kind's minimum.
    const std::string message = checked_message(text, stamp, size);
    const auto cuts = fragmented ? random_cuts(s, message.size()) : std::vector<std::size_t>{};
    const bool sent = co_await from->send_message(text ? Op::Text : Op::Binary, message, cuts);
    if (!sent)
        co_return s.fail(fmt::format("sending pair {} message {}: the relay refused it", stamp.pair, stamp.seq));
    // The reply is read only after the whole message has gone out, so at most one message of the
    // step travels at a time.
    const std::string wrong = check_message(co_await to->next(s.lane.timeout), stamp);
    if (!wrong.empty()) co_return s.fail(wrong);
    s.count("messages checked");
    co_return true;
}

/** A few small checked messages each way, one at a time. */
net::awaitable<bool> exchange(Step& s, Client& agent, Client& app, Link& link, std::size_t most) {
    // Up to most messages each way. All messages towards the App go first, then all towards the
    // Agent.
    const std::size_t to_app = s.uniform(0, most), to_agent = s.uniform(0, most);
    for (std::size_t i = 0; i < to_app + to_agent && !s.failed(); ++i) {
        const bool towards_app = i < to_app;
        // Taking the per-way counter and incrementing it makes sequence numbers continue across
        // calls for the same Link.
        const Stamp stamp{link.pair, towards_app ? Way::ToApp : Way::ToAgent, towards_app ? link.to_app++ : link.to_agent++};
        const bool text = s.coin();
        // About a fifth of the messages take 125, 126 or 127 bytes, which straddle the point where
        // a WebSocket frame's 7-bit length gives way to the 16-bit form.
        const std::size_t size = s.coin(0.2) ? s.pick<std::size_t>({{125, 1}, {126, 1}, {127, 1}})
                                             : s.uniform(text ? CHECKED_TEXT_MIN : CHECKED_BINARY_MIN, 600);
        co_await relay_one(s, towards_app ? agent : app, towards_app ? app : agent, stamp, text, size, s.coin(0.3));
    }
    co_return !s.failed();
}

// Out of 10: 4 Close frames, 3 resets and 3 FINs.
Leave random_leave(Step& s) { return s.pick<Leave>({{Leave::CloseFrame, 4}, {Leave::Reset, 3}, {Leave::Fin, 3}}); }

/**
 * The client leaves. After a Close frame it must get the relay's Close and
 * then its FIN; nothing else may come first but `may_precede`, when given.
 */
net::awaitable<bool> leave(Step& s, Client& c, Leave how, std::string_view who,
                           const std::string* may_precede = nullptr) {
    if (s.failed()) co_return false;
    s.count(leave_name(how));
    switch (how) {
    case Leave::CloseFrame: {
        // Only the Close path waits for the relay; FIN and reset leave at once without reading
        // anything.
        const bool sent = co_await c->send_close(1000);
        if (!sent) {
            s.fail(fmt::format("{}: the relay refused its Close frame", who));
            break;
        }
        Incoming got = co_await c->next(s.lane.timeout);
        // At most one copy of the allowed text is skipped; a second one fails the check below.
        if (may_precede != nullptr && got.kind == Got::Text && got.payload == *may_precede)
            got = co_await c->next(s.lane.timeout);
        if (got.kind != Got::Close || got.close_code() != 1000) {
            s.fail(fmt::format("{} expected the relay's Close 1000 but got {}", who, shown(got)));
            break;
        }
        // wait_end drops whatever else comes before the FIN, which fails the step only if it never
        // arrives in time.
        const bool ended = co_await c->wait_end(s.lane.timeout);
        if (!ended) s.fail(fmt::format("{}: no FIN after the relay's Close", who));
        c->close();
        break;
    }
    case Leave::Fin:
        c->close();
        break;
    case Leave::Reset:
        c->reset();
        break;
    }
    // Clearing the client destroys it in every case, including a failed Close, so later steps must
    // not use it.
    c = nullptr;
    co_return !s.failed();
}

/** One of the two leaves and the other is told; then the other leaves too. */
net::awaitable<bool> part(Step& s, Client& agent, Client& app) {
    // A coin picks who leaves first. An App is told agent_gone, and an Agent is told peer_gone.
    const bool agent_first = s.coin();
    co_await leave(s, agent_first ? agent : app, random_leave(s), agent_first ? "Agent" : "App");
    co_await expect(s, agent_first ? app : agent, agent_first ? AGENT_GONE : PEER_GONE, agent_first ? "App" : "Agent");
    co_return co_await leave(s, agent_first ? app : agent, random_leave(s), agent_first ? "App" : "Agent");
}

/** The Agents listing, or nothing when the health endpoint gives no complete answer in time. */
net::awaitable<std::string> read_listing(Lane& lane) {
    tcp::socket socket(lane.executor);
    net::steady_timer bound(lane.executor, std::chrono::seconds(5));
    // Races the connect against a 5 s timer. Index 0 means the connect finished first, and its
    // error code must also be clear.
    const auto connected = co_await (socket.async_connect({net::ip::address_v4::loopback(), lane.health_port}, use_tuple) ||
                                     bound.async_wait(use_tuple));
    if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return std::string();
    std::string response;
    // The write's result is ignored: a failed write leaves the response empty, and it is then
    // treated as unreadable.
    co_await net::async_write(socket, net::buffer(std::string_view("GET /debug/connections HTTP/1.1\r\n\r\n")), use_tuple);
    // Reads until the server closes the connection or the same timer runs out; its expiry is not
    // reset, so the whole exchange shares one 5 s bound. A read that ends in eof keeps the bytes
    // it got.
    co_await (net::async_read(socket, net::dynamic_buffer(response), use_tuple) || bound.async_wait(use_tuple));
    // An answer without the heading counts as unreadable, just like no answer.
    co_return response.find("Agent tokens") != std::string::npos ? response : std::string();
}

/** Polls the Agents listing until the step's key is (or is not) in it. */
net::awaitable<bool> wait_listed(Step& s, bool listed) {
    if (s.failed()) co_return false;
    // The listing shows one key prefix per line after "  - ". Matching the whole line keeps one
    // prefix from being found inside other text.
    const std::string line = fmt::format("\n  - {}\n", s.prefix());
    const auto deadline = Clock::now() + s.lane.timeout;
    net::steady_timer pause(s.lane.executor);
    for (;;) {
        const std::string listing = co_await read_listing(s.lane);
        // Returns as soon as the key's presence equals listed. An unreadable listing is retried
        // until the deadline.
        if (!listing.empty() && (listing.find(line) != std::string::npos) == listed) co_return true;
        if (Clock::now() > deadline)
            co_return s.fail(!listing.empty() ? fmt::format("the listing {} the key", listed ? "never showed" : "kept showing")
                                              : std::string("the listing could not be read"));
        // 25 ms between polls, each poll itself bounded by 5 s.
        pause.expires_after(std::chrono::milliseconds(25));
        co_await pause.async_wait(use_tuple);
    }
}

// ---- churn ----

enum class Style : std::uint8_t {
    AgentLeaves,
    AppLeaves,
    AppLeavesAnotherComes,
    NewerApp,
    NewerAgent,
    WaitingAgentLeaves,
    WaitingAgentReplaced,
};

const char* style_name(Style style) {
    switch (style) {
    case Style::AgentLeaves: return "paired Agent left";
    case Style::AppLeaves: return "paired App left";
    case Style::AppLeavesAnotherComes: return "App left, another App came";
    case Style::NewerApp: return "paired App replaced by a newer App";
    case Style::NewerAgent: return "paired Agent replaced by a newer Agent";
    case Style::WaitingAgentLeaves: return "waiting Agent left before any App";
    case Style::WaitingAgentReplaced: return "waiting Agent replaced by a newer Agent";
    }
    return "?";
}

net::awaitable<void> one_side_leaves(Step& s, bool agent_leaves, bool another_app) {
    Client agent, app;
    Link link;
    co_await pair_up(s, agent, app);
    co_await exchange(s, agent, app, link, 3);
    // The partner hears agent_gone if the Agent left, and peer_gone if the App did.
    co_await leave(s, agent_leaves ? agent : app, random_leave(s), agent_leaves ? "Agent" : "App");
    co_await expect(s, agent_leaves ? app : agent, agent_leaves ? AGENT_GONE : PEER_GONE, agent_leaves ? "App" : "Agent");
    if (!another_app) {
        co_await leave(s, agent_leaves ? app : agent, random_leave(s), agent_leaves ? "App" : "Agent");
        co_return;
    }
    // The Agent stays registered and is matched again by the next App.
    Link next;
    // The second App runs under the same key with a fresh Link, so the new conversation's numbers
    // start again at 0.
    app = co_await connect_app(s, "second App");
    co_await expect(s, app, MATCHED, "second App");
    co_await expect(s, agent, MATCHED, "Agent");
    co_await exchange(s, agent, app, next, 2);
    co_await part(s, agent, app);
}

// A second App under the same key takes over the pairing. It reads matched, the old App gets
// session_replaced and then peer_gone, and the Agent gets matched again.
net::awaitable<void> newer_app(Step& s) {
    Client agent, app;
    Link first, second;
    co_await pair_up(s, agent, app);
    co_await exchange(s, agent, app, first, 2);
    Client newer = co_await connect_app(s, "newer App");
    co_await expect(s, newer, MATCHED, "newer App");
    co_await expect(s, app, SESSION_REPLACED, "replaced App");
    co_await expect(s, app, PEER_GONE, "replaced App");
    co_await expect(s, agent, MATCHED, "Agent");
    co_await exchange(s, agent, newer, second, 2);
    const Leave how = random_leave(s);
    // The replaced App leaves in one of the three ways; a Close frame must still get Close 1000
    // with no text before it.
    co_await leave(s, app, how, "replaced App");
    // After the relay's FIN the replaced App's clean-up is over: it must not
    // have told the Agent anything, nor unregistered the newer App.
    if (how == Leave::CloseFrame)
        co_await relay_one(s, newer, agent, {second.pair, Way::ToAgent, second.to_agent++}, true, 200, false);
    co_await part(s, agent, newer);
}

// The newer Agent is matched at once because an App is paired under the key, so it registers
// without the Ping. Its old Agent must have received nothing more, since a Close-frame leave needs
// Close 1000 to come first.
net::awaitable<void> newer_agent(Step& s) {
    Client agent, app;
    Link first, second;
    co_await pair_up(s, agent, app);
    co_await exchange(s, agent, app, first, 2);
    Client newer = co_await open_client(s, "newer Agent");
    co_await send_first_message(s, newer, "register", "newer Agent");
    co_await expect(s, newer, MATCHED, "newer Agent");
    co_await expect(s, app, MATCHED, "App");
    co_await exchange(s, newer, app, second, 2);
    const Leave how = random_leave(s);
    co_await leave(s, agent, how, "replaced Agent");
    if (how == Leave::CloseFrame)
        co_await relay_one(s, newer, app, {second.pair, Way::ToApp, second.to_app++}, false, 300, false);
    co_await part(s, newer, app);
}

// Once the key has left the listing, an App under it gets an error naming the prefix, and then the
// relay ends its connection.
net::awaitable<void> waiting_agent_leaves(Step& s) {
    Client agent = co_await register_agent(s);
    co_await leave(s, agent, random_leave(s), "waiting Agent");
    co_await wait_listed(s, false);
    Client app = co_await connect_app(s);
    // The error names only the key's first 8 bytes, followed by three dots.
    const std::string no_agent = fmt::format(R"({{"type":"error","reason":"no agent for token {}..."}})", s.prefix());
    co_await expect(s, app, no_agent, "App");
    co_await expect_end(s, app, "App without an Agent");
}

net::awaitable<void> waiting_agent_replaced(Step& s) {
    Client first = co_await register_agent(s, "first Agent");
    Client agent = co_await register_agent(s, "newer Agent");
    // The newer registration must end the first Agent's connection; the App then pairs with the
    // newer Agent.
    co_await expect_end(s, first, "replaced waiting Agent");
    Link link;
    Client app = co_await connect_app(s);
    co_await expect(s, app, MATCHED, "App");
    co_await expect(s, agent, MATCHED, "newer Agent");
    if (s.failed()) co_return;
    // Marked here because this style pairs without pair_up.
    s.mark_paired();
    co_await exchange(s, agent, app, link, 2);
    co_await part(s, agent, app);
}

}  // namespace

net::awaitable<void> churn_cycle(Lane& lane) {
    Step s(lane, 'c');
    // The weights add up to 100, so each is a percentage of cycles.
    const Style style = s.pick<Style>({{Style::AgentLeaves, 20},
                                       {Style::AppLeaves, 15},
                                       {Style::AppLeavesAnotherComes, 10},
                                       {Style::NewerApp, 15},
                                       {Style::NewerAgent, 15},
                                       {Style::WaitingAgentLeaves, 15},
                                       {Style::WaitingAgentReplaced, 10}});
    // Counted before the run, so a cycle that fails still shows under its style.
    s.count(style_name(style));
    switch (style) {
    case Style::AgentLeaves: co_await one_side_leaves(s, true, false); break;
    case Style::AppLeaves: co_await one_side_leaves(s, false, false); break;
    case Style::AppLeavesAnotherComes: co_await one_side_leaves(s, false, true); break;
    case Style::NewerApp: co_await newer_app(s); break;
    case Style::NewerAgent: co_await newer_agent(s); break;
    case Style::WaitingAgentLeaves: co_await waiting_agent_leaves(s); break;
    case Style::WaitingAgentReplaced: co_await waiting_agent_replaced(s); break;
    }
    s.count("cycles");
}

// ---- integrity ----

namespace {

/** One way of a pair: what has gone out, what has come in, and a bell for the sender's window. */
struct Flow {
    explicit Flow(const net::any_io_executor& ex) : bell(ex) {}
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    // A timer that is set never to expire; cancelling it is the signal that wakes a sender waiting
    // for room in its window.
    net::steady_timer bell;
    void ring() { bell.cancel(); }
};

net::awaitable<void> pass(Gate& gate, Lane& lane) {
    // A barrier for the integrity pairs of one gate. Each pair arrives and then polls every 10 ms
    // until all expected pairs have arrived or the lane's time-out passes, so a missing pair holds
    // the others for one time-out at most.
    ++gate.arrived;
    net::steady_timer pause(lane.executor);
    const auto deadline = Clock::now() + lane.timeout;
    while (gate.arrived.load() < gate.expected && Clock::now() < deadline) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(use_tuple);
    }
}

// Shares follow from plan.large_share. With 0.05, for example, u below 0.05 gives 128 KiB to 1
// MiB, below 0.30 a frame-length boundary, below 0.75 up to 1000 bytes, and the rest 1000 to 70000
// bytes.
std::size_t integrity_size(Step& s, bool text, const IntegrityPlan& plan) {
    const std::size_t least = text ? CHECKED_TEXT_MIN : CHECKED_BINARY_MIN;
    const double u = std::uniform_real_distribution<double>(0, 1)(s.lane.rng);
    if (u < plan.large_share) return s.uniform(128 * 1024, 1024 * 1024);
    if (u < plan.large_share + 0.25)
        return s.pick<std::size_t>({{125, 1}, {126, 1}, {127, 1}, {65535, 1}, {65536, 1}, {65537, 1}});
    if (u < plan.large_share + 0.7) return s.uniform(least, 1000);
    return s.uniform(1000, 70000);
}

net::awaitable<void> send_flow(Step& s, Client& from, Flow& flow, Stamp stamp, const IntegrityPlan& plan,
                               bool& broken) {
    for (; stamp.seq < plan.messages_per_way && !broken; ++stamp.seq) {
        // The sender waits while window messages are unread. With a window of 4, 7 sent and 3
        // received, it waits; each message receive_flow reads cancels the bell and lets it check
        // again.
        while (flow.sent - flow.received >= plan.window && !broken) {
            flow.bell.expires_at(Clock::time_point::max());
            co_await flow.bell.async_wait(use_tuple);
        }
        // broken may have been set while the sender waited.
        if (broken) break;
        const bool text = s.coin();
        const std::string message = checked_message(text, stamp, integrity_size(s, text, plan));
        const bool fragmented = s.coin(plan.fragmented_share);
        const auto cuts = fragmented ? random_cuts(s, message.size()) : std::vector<std::size_t>{};
        const bool sent = co_await from->send_message(text ? Op::Text : Op::Binary, message, cuts);
        if (!sent) {
            broken = true;
            s.fail(fmt::format("sending pair {} message {}: the relay refused it", stamp.pair, stamp.seq));
            break;
        }
        if (fragmented) s.count("fragmented messages");
        // Counts sizes at the largest payload of the 7-bit and 16-bit forms and the smallest past
        // each.
        if (message.size() == 125 || message.size() == 126 || message.size() == 65535 || message.size() == 65536)
            s.count("messages at a frame-header boundary");
        ++flow.sent;
    }
}

net::awaitable<void> receive_flow(Step& s, Client& to, Flow& flow, Stamp stamp, const IntegrityPlan& plan,
                                  bool& broken, Client& agent, Client& app) {
    for (; stamp.seq < plan.messages_per_way && !broken; ++stamp.seq) {
        // Messages are expected strictly in sequence; the first wrong one ends this flow.
        const std::string wrong = check_message(co_await to->next(s.lane.timeout), stamp);
        if (!wrong.empty()) {
            broken = true;
            s.fail(wrong);
            // Unblocks the other three: nothing more of this pair is worth waiting for.
            agent->reset();
            app->reset();
            // Rings its own sender. The other sender wakes when the reset fails the other
            // receiver's read, which in turn rings that flow.
            flow.ring();
            break;
        }
        ++flow.received;
        s.count("messages checked");
        flow.ring();
    }
}

}  // namespace

// Runs one pair as two concurrent flows, each with a sender and a checking receiver. Its pair
// number comes straight from next_pair_id, not from a Link.
net::awaitable<void> integrity_pair(Lane& lane, IntegrityPlan plan) {
    Step s(lane, 'i');
    Client agent, app;
    const bool paired = co_await pair_up(s, agent, app);
    // Arrives at the gate even when pairing failed, so the other pairs are not kept waiting for
    // it.
    if (plan.gate) co_await pass(*plan.gate, lane);
    if (!paired) co_return;
    const std::uint32_t pair = next_pair_id();
    Flow to_app(lane.executor), to_agent(lane.executor);
    bool broken = false;
    // The four run concurrently on the lane's context, and && waits for all of them. broken is
    // shared among them without a lock because they all run on one thread.
    co_await (send_flow(s, agent, to_app, {pair, Way::ToApp, 0}, plan, broken) &&
              receive_flow(s, app, to_app, {pair, Way::ToApp, 0}, plan, broken, agent, app) &&
              send_flow(s, app, to_agent, {pair, Way::ToAgent, 0}, plan, broken) &&
              receive_flow(s, agent, to_agent, {pair, Way::ToAgent, 0}, plan, broken, agent, app));
    if (broken) {
        to_app.ring();
        to_agent.ring();
        co_return;
    }
    // What is sent right before a Close still arrives, then the notice.
    const bool agent_leaves = s.coin();
    Client& leaver = agent_leaves ? agent : app;
    Client& stayer = agent_leaves ? app : agent;
    // The last message takes seq messages_per_way, one past the flow's final number.
    const Stamp last{pair, agent_leaves ? Way::ToApp : Way::ToAgent, plan.messages_per_way};
    const bool text = s.coin();
    const std::string message = checked_message(text, last, integrity_size(s, text, plan));
    const bool sent = co_await leaver->send_message(text ? Op::Text : Op::Binary, message);
    if (!sent) {
        s.fail("the relay refused the last message");
        co_return;
    }
    // The leaver's Close follows its last message, and the relay must still deliver that message
    // to the stayer before the notice.
    co_await leave(s, leaver, Leave::CloseFrame, agent_leaves ? "leaving Agent" : "leaving App");
    if (s.failed()) co_return;
    const std::string wrong = check_message(co_await stayer->next(lane.timeout), last);
    if (!wrong.empty()) {
        s.fail(wrong);
        co_return;
    }
    s.count("messages checked");
    co_await expect(s, stayer, agent_leaves ? AGENT_GONE : PEER_GONE, agent_leaves ? "App" : "Agent");
    co_await leave(s, stayer, random_leave(s), agent_leaves ? "App" : "Agent");
}

// One small checked message each way and a parting, which shows that the relay still pairs and
// relays.
net::awaitable<void> probe_pair(Lane& lane) {
    Step s(lane, 'p');
    Client agent, app;
    Link link;
    co_await pair_up(s, agent, app);
    co_await relay_one(s, agent, app, {link.pair, Way::ToApp, 0}, true, 300, false);
    co_await relay_one(s, app, agent, {link.pair, Way::ToAgent, 0}, false, 300, false);
    co_await part(s, agent, app);
}

net::awaitable<void> flood_once(Lane& lane, std::size_t most) {
    // Each message is 4 fragments of 16 MiB, 64 MiB in all, sent from the Agent to an App that
    // never reads.
    constexpr std::size_t FRAGMENT = 16 * 1024 * 1024;
    Step s(lane, 'f');
    Client agent, app;
    co_await pair_up(s, agent, app);
    if (s.failed()) co_return;
    s.count("flood: pairings");
    // Far above any loopback transfer of 16 MiB, even on a crowded core.
    constexpr auto STALL = std::chrono::seconds(30);
    std::size_t taken = 0;
    auto sent = AsyncRawWs::Sent::Whole;
    while (taken < most) {
        sent = co_await agent->send_zero_binary(4, FRAGMENT, STALL);
        // Refused is the outcome wanted: the relay ended the pairing. The key must then leave the
        // listing before the App is dropped.
        if (sent != AsyncRawWs::Sent::Whole) break;
        ++taken;
    }
    s.count("flood: 64 MiB messages sent", taken);
    if (sent == AsyncRawWs::Sent::Stalled) {
        s.fail("the relay stopped reading a flooding Agent for 30 s without ending its pairing");
        co_return;
    }
    if (sent == AsyncRawWs::Sent::Whole) {
        s.fail(fmt::format("the relay took {} messages of 64 MiB for an App that reads nothing and kept the pairing", most));
        co_return;
    }
    co_await wait_listed(s, false);
    app->reset();
}

// ---- vanishing clients ----

namespace {

// Sends no bytes. vanish_once compares partial with this function to choose the path for a
// registering Agent.
std::string nothing() { return {}; }
std::string request_line_part() { return "GET /any/path?x=1 HT"; }
std::string head_without_end() {
    // Drops the last 2 bytes of the upgrade request, so the head never ends.
    const std::string head = upgrade_request();
    return head.substr(0, head.size() - 2);
}
std::string header_byte() { return "\x81"; }
std::string half_mask() { return std::string("\x82\x85\x01\x02", 4); }
std::string short_16bit_length() { return std::string("\x82\xFE\x01", 3); }
std::string short_64bit_length() { return std::string("\x82\xFF\x00\x00\x00", 5); }
// 8 bytes of header (2, a 16-bit length, 4 mask bytes) for the 1000-byte payload, then 400 payload
// bytes.
std::string short_payload() { return masked_frame(Op::Binary, std::string(1000, 'v'), true, 0x01020304).substr(0, 8 + 400); }
std::string short_large_payload() {
    // 14 bytes of header (2, a 64-bit length, 4 mask bytes) for the 1 MiB payload, then 64 KiB of
    // it.
    return masked_frame(Op::Binary, std::string(1 << 20, 'V'), true, 0x0a0b0c0d).substr(0, 14 + 64 * 1024);
}
std::string short_text_payload() {
    // The 32-byte text takes a 6-byte header, so only 14 of its bytes go out.
    return masked_frame(Op::Text, R"({"type":"p2p_offer","sdp":"v=0"})", true, 0x11223344).substr(0, 20);
}
std::string short_continuation() {
    // The first fragment goes whole. The 23-byte continuation takes a 6-byte header, and only 6 of
    // its bytes go out.
    return masked_frame(Op::Text, R"({"type":"p2p_cand)", false, 0x55667788) +
           masked_frame(Op::Continuation, R"(idate","candidate":"a"})", true, 0x99aabbcc).substr(0, 12);
}
std::string cut_inside_character() {
    // The fragment ends after the first byte of "é"; its second byte never comes.
    return masked_frame(Op::Text, "{\"type\":\"p2p_x\",\"s\":\"\xC3", false, 0x0f0e0d0c) +
           masked_frame(Op::Continuation, "\xA9\"}", true, 0x01010101).substr(0, 7);
}

/** The ClientHello a default OpenSSL client sends, made once without a socket. */
const std::string& client_hello() {
    // Memory BIOs take the socket's place. SSL_set_bio hands them to the SSL object, so SSL_free
    // releases them too. The hello is built once per process.
    static const std::string hello = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        SSL_do_handshake(ssl);  // wants the server's reply: what it wrote is the ClientHello
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        // A negative size from the BIO gives an empty string.
        std::string bytes(data, static_cast<std::size_t>(std::max(size, 0L)));
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return bytes;
    }();
    return hello;
}
// Half of the ClientHello, cut wherever its midpoint falls.
std::string hello_part() { return client_hello().substr(0, client_hello().size() / 2); }
std::string whole_hello() { return client_hello(); }

// Each case gives a name, the phase reached first, the bytes sent then, and how the connection
// ends.
constexpr std::array<VanishCase, 23> VANISH_CASES{{
    {"TLS: nothing after connecting, FIN", Phase::Handshake, nothing, Ending::Fin},
    {"TLS: half a ClientHello, FIN", Phase::Handshake, hello_part, Ending::Fin},
    {"TLS: half a ClientHello, reset", Phase::Handshake, hello_part, Ending::Reset},
    {"TLS: whole ClientHello, no Finished, reset", Phase::Handshake, whole_hello, Ending::Reset},
    {"TLS: whole ClientHello, no Finished, FIN", Phase::Handshake, whole_hello, Ending::Fin},
    {"upgrade: request line cut short, FIN", Phase::Upgrade, request_line_part, Ending::Fin},
    {"upgrade: request line cut short, reset", Phase::Upgrade, request_line_part, Ending::Reset},
    {"upgrade: head without its blank line, FIN", Phase::Upgrade, head_without_end, Ending::Fin},
    {"upgrade: head without its blank line, reset", Phase::Upgrade, head_without_end, Ending::Reset},
    {"upgraded: one byte of a frame header, FIN", Phase::Upgraded, header_byte, Ending::Fin},
    {"upgraded: half a mask key, reset", Phase::Upgraded, half_mask, Ending::Reset},
    {"waiting Agent: 16-bit length cut short, FIN", Phase::WaitingAgent, short_16bit_length, Ending::Fin},
    {"waiting Agent: text payload cut short, reset", Phase::WaitingAgent, short_text_payload, Ending::Reset},
    {"paired Agent: 64-bit length cut short, FIN", Phase::PairedAgent, short_64bit_length, Ending::Fin},
    {"paired Agent: payload cut short, reset", Phase::PairedAgent, short_payload, Ending::Reset},
    {"paired Agent: 1 MiB payload cut short, FIN", Phase::PairedAgent, short_large_payload, Ending::Fin},
    {"paired App: half a mask key, reset", Phase::PairedApp, half_mask, Ending::Reset},
    {"paired App: continuation cut short, FIN", Phase::PairedApp, short_continuation, Ending::Fin},
    {"paired App: fragment cut inside a UTF-8 character, reset", Phase::PairedApp, cut_inside_character,
     Ending::Reset},
    {"App right after its first message, FIN", Phase::ConnectingApp, nothing, Ending::Fin},
    {"App right after its first message, reset", Phase::ConnectingApp, nothing, Ending::Reset},
    {"Agent right after its first message, FIN", Phase::WaitingAgent, nothing, Ending::Fin},
    {"Agent right after its first message, reset", Phase::WaitingAgent, nothing, Ending::Reset},
}};

}  // namespace

std::span<const VanishCase> vanish_cases() { return VANISH_CASES; }

// Brings a client to its case's phase, sends the partial bytes and ends the connection. Then it
// checks what the relay must show for that phase, and where an Agent remains, that a next App
// still pairs with it.
net::awaitable<void> vanish_once(Lane& lane, const VanishCase& c) {
    Step s(lane, 'v');
    s.count(fmt::format("vanished: {}", c.name));
    Client agent, app;  // the partner that stays, when the vanishing client has one
    Client gone;
    switch (c.phase) {
    case Phase::Handshake:
    case Phase::Upgrade:
    case Phase::Upgraded: {
        // These three phases need no pairing, so a bare client connects over TCP alone.
        gone = std::make_unique<AsyncRawWs>(lane.executor, lane.relay, lane.rng());
        const bool connected = co_await gone->connect_tcp(lane.timeout);
        if (!connected) {
            s.fail("could not connect");
            co_return;
        }
        if (c.phase == Phase::Handshake) {
            co_await gone->send_raw(c.partial());  // below TLS
            break;
        }
        // For Upgrade and Upgraded, the TLS handshake comes before the partial bytes.
        const bool secured = co_await gone->tls_handshake(lane.timeout);
        if (!secured) {
            s.fail("the TLS handshake failed");
            co_return;
        }
        if (c.phase == Phase::Upgraded) {
            // Only Upgraded finishes the upgrade; Upgrade sends its partial head in its place.
            const bool upgraded = co_await gone->upgrade(lane.ips->next_header(), lane.timeout);
            if (!upgraded) {
                s.fail("the upgrade was refused or did not finish");
                co_return;
            }
        }
        co_await gone->send_raw(c.partial());
        break;
    }
    case Phase::WaitingAgent:
        // Compares function pointers: only the cases that send nothing take this path.
        if (c.partial == nothing) {
            // Right after its first message: nothing tells when the relay has read it.
            gone = co_await open_client(s, "Agent");
            co_await send_first_message(s, gone, "register", "Agent");
        } else {
            gone = co_await register_agent(s);
            if (gone) co_await gone->send_raw(c.partial());
        }
        break;
    case Phase::PairedAgent:
    case Phase::PairedApp:
        co_await pair_up(s, agent, app);
        // The other member of the pair stays behind as the partner whose notice is checked.
        gone = std::move(c.phase == Phase::PairedAgent ? agent : app);
        if (gone) co_await gone->send_raw(c.partial());
        break;
    case Phase::ConnectingApp:
        agent = co_await register_agent(s);
        // The App sends connect and nothing more before it goes.
        gone = co_await connect_app(s);
        break;
    }
    if (s.failed()) co_return;
    // Reached only without a failure, so gone holds a client here.
    if (c.ending == Ending::Fin) gone->close();
    else gone->reset();

    // What the relay must show depends on the phase. Connections not yet upgraded need nothing
    // more, a waiting Agent's key must leave the listing, and a partner must get its notice.
    switch (c.phase) {
    case Phase::Handshake:
    case Phase::Upgrade:
    case Phase::Upgraded:
        co_return;
    case Phase::WaitingAgent:
        co_await wait_listed(s, false);
        co_return;
    case Phase::PairedAgent:
        co_await expect(s, app, AGENT_GONE, "App");
        // After a paired Agent vanishes, the App is not re-paired; it just leaves.
        co_await leave(s, app, random_leave(s), "App");
        co_return;
    case Phase::PairedApp:
        co_await expect(s, agent, PEER_GONE, "Agent");
        break;
    case Phase::ConnectingApp: {
        // A reset may come before the relay has read the first message; then the Agent hears nothing.
        const Incoming got = co_await agent->next(c.ending == Ending::Reset ? std::chrono::seconds(2) : lane.timeout);
        if (c.ending == Ending::Reset && got.kind == Got::Timeout) {
            s.count("first message lost to the reset");
            break;
        }
        if (got.kind != Got::Text || got.payload != MATCHED) {
            s.fail(fmt::format("Agent expected {} but got {}", MATCHED, shown(got)));
            co_return;
        }
        co_await expect(s, agent, PEER_GONE, "Agent");
        break;
    }
    }
    // The Agent stays registered, and the next App pairs with it.
    Link link;
    // Reached for PairedApp and ConnectingApp, where the Agent still holds the key.
    app = co_await connect_app(s, "next App");
    co_await expect(s, app, MATCHED, "next App");
    co_await expect(s, agent, MATCHED, "Agent");
    if (s.failed()) co_return;
    s.mark_paired();
    co_await relay_one(s, app, agent, {link.pair, Way::ToAgent, 0}, true, 200, false);
    co_await part(s, agent, app);
}

// ---- half-open clients ----

namespace {

// Each case gives a name, whether the Agent is the one that stops, whether it vanishes rather than
// falls silent, and whether its partner sends.
constexpr std::array<HalfOpenCase, 6> HALF_OPEN_CASES{{
    {"silent App, Agent sends and leaves", false, false, true},
    {"silent Agent, App sends and leaves", true, false, true},
    {"vanished App, Agent leaves", false, true, false},
    {"vanished App, Agent sends", false, true, true},
    {"vanished Agent, App leaves", true, true, false},
    {"vanished Agent, App sends", true, true, true},
}};

}  // namespace

std::span<const HalfOpenCase> half_open_cases() { return HALF_OPEN_CASES; }

// Pairs up, exchanges a few messages, then one side stops. Either it falls silent while staying
// connected, or it vanishes without a FIN. The test then checks how the relay treats the queued
// messages, the notices and the listing.
net::awaitable<void> half_open_once(Lane& lane, const HalfOpenCase& c) {
    Step s(lane, 'h');
    Client agent, app;
    Link link;
    co_await pair_up(s, agent, app);
    co_await exchange(s, agent, app, link, 2);
    if (s.failed()) co_return;
    Client& stopper = c.agent_stops ? agent : app;
    Client& partner = c.agent_stops ? app : agent;
    const std::string_view stopper_name = c.agent_stops ? "Agent" : "App";
    const std::string_view partner_name = c.agent_stops ? "App" : "Agent";
    const std::string& stopper_notice = c.agent_stops ? AGENT_GONE : PEER_GONE;
    const std::string& partner_notice = c.agent_stops ? PEER_GONE : AGENT_GONE;
    // vanish() returns false without CAP_NET_ADMIN; the case is then skipped, and the skip is
    // counted.
    if (c.vanishes && !stopper->vanish()) {
        s.count("half-open skipped: vanishing needs CAP_NET_ADMIN");
        co_return;
    }
    s.count(fmt::format("half-open: {}", c.name));

    const Way towards_stopper = c.agent_stops ? Way::ToAgent : Way::ToApp;
    std::uint64_t& seq = c.agent_stops ? link.to_agent : link.to_app;
    // The first sequence number the stopper has not read; the queued messages are checked from it
    // later.
    const std::uint64_t first_unread = seq;
    const std::size_t sent = c.partner_sends ? 3 : 0;
    // Binaries only: a text that finds no peer ends its sender's connection,
    // and the relay may learn that the peer vanished before it reads them all.
    for (std::size_t i = 0; i < sent; ++i) {
        const Stamp stamp{link.pair, towards_stopper, seq++};
        const bool sent = co_await partner->send_message(Op::Binary, checked_message(false, stamp, 500));
        if (!sent) {
            s.fail(fmt::format("{}: the relay refused a message", partner_name));
            co_return;
        }
    }
    if (c.vanishes && c.partner_sends) {
        // The relay's send towards the vanished client meets a reset: that ends it, and its partner is told.
        co_await expect(s, partner, stopper_notice, partner_name);
        if (c.agent_stops) co_await wait_listed(s, false);
        co_await leave(s, partner, random_leave(s), partner_name);
        co_return;
    }
    // The partner leaves, and is let go at once whatever its peer does. A
    // vanished peer may be found out meanwhile (a Ping meets its reset), and
    // then its notice comes first.
    co_await leave(s, partner, Leave::CloseFrame, partner_name, c.vanishes ? &stopper_notice : nullptr);
    if (c.vanishes) {
        // The notice meets the reset; a vanished Agent must not stay registered.
        if (c.agent_stops) co_await wait_listed(s, false);
        co_return;
    }
    // The silent client comes back to everything queued for it, in order, and the notice.
    for (std::size_t i = 0; i < sent && !s.failed(); ++i) {
        const std::string wrong =
            check_message(co_await stopper->next(lane.timeout), {link.pair, towards_stopper, first_unread + i});
        if (!wrong.empty()) s.fail(wrong);
        else s.count("messages checked");
    }
    co_await expect(s, stopper, partner_notice, stopper_name);
    // An Agent whose App left stays registered; an App whose Agent left does not.
    co_await wait_listed(s, c.agent_stops);
    co_await leave(s, stopper, random_leave(s), stopper_name);
    // The Agent stayed registered after its App left; once it leaves too, the key must go.
    if (c.agent_stops) co_await wait_listed(s, false);
}

// ---- running lanes ----

bool run_lanes(const LaneSetup& setup, std::size_t lanes, const std::function<net::awaitable<void>(Lane&)>& body,
               const std::function<void()>& tick, Clock::duration limit) {
    // One io_context and one thread per address pool. Lane i runs on context i mod threads and
    // uses that context's pool, so each pool is touched from one thread only.
    const std::size_t threads = setup.ips->size();
    // Declared first, destroyed last: lanes stopped on the limit die with their contexts.
    std::vector<std::unique_ptr<Lane>> world;
    std::atomic<std::size_t> finished{0};
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // A concurrency hint of 1 tells Asio that each context runs on a single thread.
    for (std::size_t i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    for (std::size_t i = 0; i < lanes; ++i) {
        auto& ctx = *contexts[i % threads];
        world.push_back(std::make_unique<Lane>(Lane{
            .index = i,
            .executor = ctx.get_executor(),
            .relay = setup.relay,
            .health_port = setup.health_port,
            .ips = &(*setup.ips)[i % threads],
            .ledger = setup.ledger,
            .rng = std::mt19937_64(setup.seed * 0x9E3779B97F4A7C15ULL + i),
            .name = fmt::format("{}{}", setup.name, i),
            .timeout = setup.step_timeout,
        }));
        // The completion runs on the lane's context thread. An exception becomes an anomaly under
        // the lane's name, and finished counts the lane either way.
        net::co_spawn(ctx, body(*world.back()), [&finished, ledger = setup.ledger, name = world.back()->name](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    ledger->anomaly(fmt::format("{} threw: {}", name, ex.what()));
                } catch (...) {
                    ledger->anomaly(fmt::format("{} threw", name));
                }
            }
            ++finished;
        });
    }
    std::vector<std::thread> runners;
    // run() returns once all its lanes are done or the context is stopped.
    for (auto& ctx : contexts) runners.emplace_back([&ctx] { ctx->run(); });
    const auto deadline = Clock::now() + limit;
    bool in_time = true;
    // The calling thread ticks every 50 ms while lanes run. Past the limit it stops every context,
    // and the result is false.
    while (finished.load() < lanes) {
        if (Clock::now() > deadline) {
            in_time = false;
            for (auto& ctx : contexts) ctx->stop();
            break;
        }
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Joined before world and contexts are destroyed, so no coroutine still runs when its lane
    // goes.
    for (auto& runner : runners) runner.join();
    return in_time;
}

}  // namespace oskrel::test
