#pragma once
// The few NATS operations the cluster uses, on nats.c: a connection that
// reconnects on its own, core publish and subscribe, and the registry's
// compare-and-set reads and writes on a JetStream key-value bucket. Every
// call here may block its thread (a publish on a full buffer, a KV round
// trip): the relay's worker threads never call it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// nats.c's handle types, named as its header names them.
struct __natsConnection;
struct __jsCtx;
struct __kvStore;
struct __natsSubscription;

namespace oskrel::cluster {

/** Why a call failed, with nats.c's own text. */
struct NatsError {
    std::string text;
};

/** The connection's events, called on nats.c's own threads. */
struct NatsEvents {
    std::function<void()> disconnected;
    std::function<void()> reconnected;
};

/** One stored registry value as read: revision 0 when none is stored (or it was deleted). */
struct KvRead {
    std::uint64_t revision = 0;  // the subject's last sequence, deletes included: what a write must expect
    std::optional<std::string> value;
};

/** A write's result: the new revision, or a conflict (another write came first), or an error. */
struct KvWrite {
    enum class Result : std::uint8_t { ok, conflict, error };
    Result result = Result::error;
    std::uint64_t revision = 0;
    std::string error;
};

class NatsClient {
public:
    using Handler = std::function<void(std::string_view subject, std::string_view data)>;

    /**
     * Connects to `url` (retrying until `patience` has passed), checks for
     * JetStream and binds the bucket `bucket`, creating it with `replicas`
     * when it does not exist. Errors name the URL without credentials.
     */
    static std::unique_ptr<NatsClient> connect(const std::string& url, std::string_view bucket, int replicas,
                                               std::chrono::milliseconds patience, NatsEvents events,
                                               NatsError& error);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    /** The largest message the server takes. */
    std::size_t max_payload() const noexcept { return max_payload_; }
    /** The server's address as connected now, without credentials. */
    std::string server() const;
    bool connected() const;

    /** Publishes on a core subject; false when the connection cannot take it. */
    bool publish(const std::string& subject, std::string_view data);
    /** Subscribes `handler` (called on a thread of nats.c's, in order) to `subject`; returns its id. */
    std::optional<std::uint64_t> subscribe(const std::string& subject, Handler handler);
    /** Ends the subscription `id`. */
    void unsubscribe(std::uint64_t id);

    /** The registry value of `key` and its revision. */
    std::optional<KvRead> kv_read(std::string_view key, std::string& error);
    /** Stores `value` under `key` if the key's revision is still `expected` (0: nothing stored ever). */
    KvWrite kv_write(std::string_view key, std::string_view value, std::uint64_t expected);
    /** Deletes `key` if its revision is still `expected`: a delete marker, guarded as a write is. */
    KvWrite kv_delete(std::string_view key, std::uint64_t expected);
    /** Removes the delete markers older than `age`. */
    void purge_deletes(std::chrono::seconds age);
    /**
     * Binds the bucket again, creating it when it is gone (a restarted
     * server keeps no memory-stored bucket); false and `error` when it cannot.
     */
    bool bind_bucket(std::string& error);

private:
    NatsClient() = default;
    KvWrite guarded_publish(std::string_view key, std::string_view value, std::uint64_t expected, bool remove);

    struct Subscription {
        __natsSubscription* handle = nullptr;
        std::unique_ptr<Handler> handler;  // the callback's closure: its address must not move
    };

    __natsConnection* connection_ = nullptr;
    __jsCtx* js_ = nullptr;
    __kvStore* kv_ = nullptr;
    std::string stream_;          // "KV_<bucket>"
    std::string subject_prefix_;  // "$KV.<bucket>."
    std::string url_;             // as given, for the reconnects nats.c makes itself
    std::size_t max_payload_ = 0;
    std::string bucket_;
    int replicas_ = 1;
    std::mutex bucket_mutex_;                // around `kv_`, which a rebind replaces
    std::atomic<bool> direct_ = false;  // the bucket's stream answers direct gets
    std::unique_ptr<NatsEvents> events_;
    std::mutex subscriptions_mutex_;
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::uint64_t next_subscription_ = 1;
};

}  // namespace oskrel::cluster
