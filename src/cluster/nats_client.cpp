/*
 * Wraps a nats.c connection for the cluster. connect retries an unreachable server until its
 * patience runs out, then opens JetStream and binds the key-value bucket, creating the bucket in
 * memory when it is absent. Keys are read and written through the bucket's underlying stream. A
 * read returns the entry's stream sequence as its revision, and each write or delete is published
 * with an expected last subject sequence, which gives compare-and-set. Subscriptions are kept in a
 * map by id, and each one owns the handler nats.c calls. bind_bucket and purge_deletes share
 * bucket_mutex_.
 */
#include "cluster/nats_client.hpp"

#include "cluster/settings.hpp"

#include <nats/nats.h>

#include <fmt/format.h>

#include <thread>

namespace oskrel::cluster {
namespace {

/** nats.c's last error on this thread when it is this status's, else the status's text. */
std::string error_text(natsStatus status) {
    // nats_GetLastError gives this thread's last error text together with its status, which is
    // compared so that only a matching error's text is used.
    natsStatus last_status = NATS_OK;
    const char* last = nats_GetLastError(&last_status);
    // The thread's last error may be an earlier call's (a conflict that was retried).
    if (last && *last && last_status == status) return last;
    return natsStatus_GetText(status);
}

/** JetStream's code for an expected last sequence that was not the last. */
constexpr jsErrCode WRONG_LAST_SEQUENCE = static_cast<jsErrCode>(10071);
constexpr jsErrCode NO_MESSAGE_FOUND = static_cast<jsErrCode>(10037);

// closure is the events_ object connect registered; it is held through a pointer, so its address
// does not change.
void on_disconnected(natsConnection*, void* closure) {
    auto* events = static_cast<NatsEvents*>(closure);
    if (events->disconnected) events->disconnected();
}

void on_reconnected(natsConnection*, void* closure) {
    auto* events = static_cast<NatsEvents*>(closure);
    if (events->reconnected) events->reconnected();
}

// closure is the Handler owned by the subscription's unique_ptr, so it stays valid after the
// Subscription is moved into the map. The message is destroyed once the handler returns, so the
// subject and data views must not outlive the call.
void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const auto& handler = *static_cast<NatsClient::Handler*>(closure);
    handler(natsMsg_GetSubject(msg),
            std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    natsMsg_Destroy(msg);
}

struct OptionsGuard {
    natsOptions* options = nullptr;
    ~OptionsGuard() {
        if (options) natsOptions_Destroy(options);
    }
};

}  // namespace

std::unique_ptr<NatsClient> NatsClient::connect(const std::string& url, std::string_view bucket, int replicas,
                                                std::chrono::milliseconds patience, NatsEvents events,
                                                NatsError& error) {
    const std::string shown = redacted_url(url);
    // Every failure below returns nullptr, and the unique_ptr then frees whatever had been set up;
    // the destructor checks each handle for null.
    std::unique_ptr<NatsClient> client(new NatsClient());
    client->url_ = url;
    client->events_ = std::make_unique<NatsEvents>(std::move(events));
    // JetStream keeps a key-value bucket in the stream KV_<bucket>, with its keys as subjects
    // under $KV.<bucket>.; kv_read and guarded_publish address the stream through these names
    // directly.
    client->stream_ = fmt::format("KV_{}", bucket);
    client->subject_prefix_ = fmt::format("$KV.{}.", bucket);

    OptionsGuard guard;
    natsStatus s = natsOptions_Create(&guard.options);
    if (s == NATS_OK) s = natsOptions_SetURL(guard.options, url.c_str());
    if (s != NATS_OK) {
        error.text = fmt::format("NATS URL \"{}\" is not valid: {}", shown, error_text(s));
        return nullptr;
    }
    natsOptions_SetName(guard.options, "oskrel-relay");
    // Reconnect for ever, quickly: the node is out of the cluster meanwhile.
    natsOptions_SetAllowReconnect(guard.options, true);
    natsOptions_SetMaxReconnect(guard.options, -1);
    // Values in milliseconds: retry every 250, and give up on one connect attempt after 2000.
    natsOptions_SetReconnectWait(guard.options, 250);
    natsOptions_SetTimeout(guard.options, 2000);
    // Traffic held while disconnected would arrive out of its pairs' lives.
    natsOptions_SetReconnectBufSize(guard.options, 0);
    // Each publish goes out at once: nats.c's flusher would otherwise hold it for its next
    // round, which costs a relayed frame and every registry round trip up to a millisecond.
    // The publisher batches what waits, so this is one write per batch.
    natsOptions_SetSendAsap(guard.options, true);
    // With a ping each second and at most two left unanswered, a silent server is noticed within a
    // few seconds.
    natsOptions_SetPingInterval(guard.options, 1000);
    natsOptions_SetMaxPingsOut(guard.options, 2);
    natsOptions_SetDisconnectedCB(guard.options, on_disconnected, client->events_.get());
    natsOptions_SetReconnectedCB(guard.options, on_reconnected, client->events_.get());

    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        s = natsConnection_Connect(&client->connection_, guard.options);
        if (s == NATS_OK) break;
        // Only statuses that mean no server answered are retried; any other fails at once. At 250
        // ms between tries, NATS_PATIENCE of 10 s allows about 40 attempts.
        if (s != NATS_NO_SERVER && s != NATS_TIMEOUT && s != NATS_IO_ERROR && s != NATS_CONNECTION_CLOSED) {
            error.text = fmt::format("cannot connect to NATS at {}: {}", shown, error_text(s));
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error.text = fmt::format("cannot reach NATS at {} ({}s of tries): {}", shown,
                                     std::chrono::duration_cast<std::chrono::seconds>(patience).count(),
                                     error_text(s));
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    client->max_payload_ = static_cast<std::size_t>(natsConnection_GetMaxPayload(client->connection_));

    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = 3000;
    s = natsConnection_JetStream(&client->js_, client->connection_, &js_options);
    client->bucket_ = bucket;
    client->replicas_ = replicas;
    std::string bucket_error;
    // bind_bucket runs only when the JetStream context was obtained, so the message shows either
    // that failure or the bucket's.
    if (s != NATS_OK || !client->bind_bucket(bucket_error)) {
        error.text = fmt::format("NATS at {} has no usable JetStream key-value bucket \"{}\": {}", shown, bucket,
                                 s != NATS_OK ? error_text(s) : bucket_error);
        return nullptr;
    }
    return client;
}

bool NatsClient::bind_bucket(std::string& error) {
    // bucket_mutex_ keeps a rebind from racing purge_deletes over kv_, and a rebind frees the old
    // store first.
    std::lock_guard lock(bucket_mutex_);
    if (kv_) {
        kvStore_Destroy(kv_);
        kv_ = nullptr;
    }
    natsStatus s = js_KeyValue(&kv_, js_, bucket_.c_str());
    if (s == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = bucket_.c_str();
        // History 1 keeps only each key's latest entry, which is all that compare-and-set against
        // the last revision needs.
        config.History = 1;
        config.Replicas = replicas_;
        // The registry names live connections only: after a restart of NATS every node
        // rejoins under a new epoch and nothing stored before could count, so nothing
        // needs a disk, and every write is a memory write. A restarted server has lost
        // the bucket, and the first node back creates it again.
        config.StorageType = js_MemoryStorage;
        s = js_CreateKeyValue(&kv_, js_, &config);
    }
    if (s != NATS_OK) {
        error = error_text(s);
        return false;
    }
    jsStreamInfo* info = nullptr;
    // direct_ follows the stream's AllowDirect; when the stream info cannot be read, direct_ keeps
    // the value it had.
    if (js_GetStreamInfo(&info, js_, stream_.c_str(), nullptr, nullptr) == NATS_OK && info) {
        direct_ = info->Config && info->Config->AllowDirect;
        jsStreamInfo_Destroy(info);
    }
    return true;
}

NatsClient::~NatsClient() {
    {
        const std::lock_guard lock(subscriptions_mutex_);
        // Subscriptions are unsubscribed before the connection closes and destroyed only after it;
        // the key-value and JetStream handles are freed before the connection they use.
        for (auto& [id, sub] : subscriptions_) natsSubscription_Unsubscribe(sub.handle);
    }
    if (connection_) natsConnection_Close(connection_);
    {
        const std::lock_guard lock(subscriptions_mutex_);
        for (auto& [id, sub] : subscriptions_) natsSubscription_Destroy(sub.handle);
        subscriptions_.clear();
    }
    if (kv_) kvStore_Destroy(kv_);
    if (js_) jsCtx_Destroy(js_);
    if (connection_) natsConnection_Destroy(connection_);
}

std::string NatsClient::server() const {
    char buffer[256] = {};
    // Falls back to the configured URL when no server is connected; the URL is redacted either
    // way.
    if (natsConnection_GetConnectedUrl(connection_, buffer, sizeof buffer) != NATS_OK || !*buffer)
        return redacted_url(url_);
    return redacted_url(buffer);
}

bool NatsClient::connected() const { return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED; }

bool NatsClient::publish(const std::string& subject, std::string_view data) {
    return natsConnection_Publish(connection_, subject.c_str(), data.data(), static_cast<int>(data.size())) ==
           NATS_OK;
}

std::optional<std::uint64_t> NatsClient::subscribe(const std::string& subject, Handler handler) {
    Subscription sub;
    sub.handler = std::make_unique<Handler>(std::move(handler));
    if (natsConnection_Subscribe(&sub.handle, connection_, subject.c_str(), on_message, sub.handler.get()) !=
        NATS_OK)
        return std::nullopt;
    // A node's inbox carries every peer's traffic: a backlog ends pairs by its gap, not the process.
    natsSubscription_SetPendingLimits(sub.handle, 1 << 20, 256 << 20);
    const std::lock_guard lock(subscriptions_mutex_);
    const std::uint64_t id = next_subscription_++;
    subscriptions_.emplace(id, std::move(sub));
    return id;
}

void NatsClient::unsubscribe(std::uint64_t id) {
    // The entry leaves the map under the lock, and the NATS calls run outside it; the handler
    // lives in sub until this function returns.
    Subscription sub;
    {
        const std::lock_guard lock(subscriptions_mutex_);
        const auto it = subscriptions_.find(id);
        if (it == subscriptions_.end()) return;
        sub = std::move(it->second);
        subscriptions_.erase(it);
    }
    natsSubscription_Unsubscribe(sub.handle);
    natsSubscription_Destroy(sub.handle);
}

std::optional<KvRead> NatsClient::kv_read(std::string_view key, std::string& error) {
    const std::string subject = subject_prefix_ + std::string(key);
    natsMsg* msg = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = NATS_ERR;
    if (direct_) {
        // Answered by any replica, without the JSON and base64 of the stream API.
        jsDirectGetMsgOptions options;
        jsDirectGetMsgOptions_Init(&options);
        options.LastBySubject = subject.c_str();
        s = js_DirectGetMsg(&msg, js_, stream_.c_str(), nullptr, &options);
        if (s == NATS_NOT_FOUND) return KvRead{};
    }
    // Used when direct get is off, or when it failed with something other than not-found.
    if (s != NATS_OK) s = js_GetLastMsg(&msg, js_, stream_.c_str(), subject.c_str(), nullptr, &code);
    if (s == NATS_NOT_FOUND || code == NO_MESSAGE_FOUND) return KvRead{};
    if (s != NATS_OK) {
        error = error_text(s);
        return std::nullopt;
    }
    KvRead read;
    // The revision is the entry's stream sequence, the number a later kv_write or kv_delete passes
    // as expected.
    read.revision = natsMsg_GetSequence(msg);
    const char* operation = nullptr;
    const bool removed = natsMsgHeader_Get(msg, "KV-Operation", &operation) == NATS_OK && operation &&
                         (std::string_view(operation) == "DEL" || std::string_view(operation) == "PURGE");
    // A delete marker still yields its revision but no value, so a writer can expect that revision
    // when it writes the key again.
    if (!removed)
        read.value.emplace(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return read;
}

KvWrite NatsClient::kv_write(std::string_view key, std::string_view value, std::uint64_t expected) {
    return guarded_publish(key, value, expected, false);
}

KvWrite NatsClient::kv_delete(std::string_view key, std::uint64_t expected) {
    return guarded_publish(key, {}, expected, true);
}

KvWrite NatsClient::guarded_publish(std::string_view key, std::string_view value, std::uint64_t expected,
                                    bool remove) {
    KvWrite out;
    const std::string subject = subject_prefix_ + std::string(key);
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, value.data(), static_cast<int>(value.size()));
    if (s != NATS_OK) {
        out.error = error_text(s);
        return out;
    }
    if (remove) natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    jsPubOptions options;
    jsPubOptions_Init(&options);
    // nats.c sends the expectation only when it is not 0; "nothing stored ever" is said in the header.
    if (expected == 0) natsMsgHeader_Set(msg, "Nats-Expected-Last-Subject-Sequence", "0");
    else options.ExpectLastSubjectSeq = expected;
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_PublishMsg(&ack, js_, msg, &options, &code);
    natsMsg_Destroy(msg);
    if (s == NATS_OK) {
        out.result = KvWrite::Result::ok;
        // The ack's sequence is the new entry's revision, which the next write of this key
        // expects.
        out.revision = ack->Sequence;
    } else if (code == WRONG_LAST_SEQUENCE) {
        out.result = KvWrite::Result::conflict;
    } else {
        out.error = error_text(s);
    }
    if (ack) jsPubAck_Destroy(ack);
    return out;
}

void NatsClient::purge_deletes(std::chrono::seconds age) {
    std::lock_guard lock(bucket_mutex_);
    if (!kv_) return;
    kvPurgeOptions options;
    kvPurgeOptions_Init(&options);
    // Only delete markers older than age are removed.
    options.DeleteMarkersOlderThan = std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
    kvStore_PurgeDeletes(kv_, &options);
}

}  // namespace oskrel::cluster
