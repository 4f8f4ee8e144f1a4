#pragma once
// The asynchronous runtime: one io_context per worker thread, plus a small
// pool for blocking work (host-name resolution).

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/logging.hpp"

#include <atomic>
#include <exception>
#include <cstddef>
#include <memory>
#include <thread>
#include <optional>
#include <string_view>
#include <vector>

namespace oskrel {

/**
 * N single-threaded io_contexts, each run by its own worker thread. A
 * connection lives on one context for its whole life, so its reads,
 * writes, timer and queue wake-ups never need a strand; objects shared
 * across connections carry their own synchronisation.
 */
class Runtime {
public:
    /**
     * `workers` of 0 means one per CPU the process may use (`usable_cpus`).
     * Every context's event loop is opened here, with its descriptors;
     * throws `boost::system::system_error` when they cannot be had.
     */
    explicit Runtime(std::size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /** Starts the worker threads. */
    void start();
    /** Stops every context and joins the workers; idempotent. */
    void stop();

    std::size_t size() const noexcept { return contexts_.size(); }
    boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    /** The next context in round-robin order; thread-safe. */
    boost::asio::io_context& next() noexcept;
    /** Where blocking calls run so that no worker thread waits on them. */
    boost::asio::thread_pool& blocking() noexcept { return blocking_; }

private:
    static void run_worker(boost::asio::io_context& ctx);

    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool blocking_{1};
    std::atomic<std::size_t> next_{0};
};

/**
 * How many CPUs this process may actually keep busy: those in its affinity
 * mask, fewer when its cgroup's CPU quota (`cpu.max`) allows less; at least 1.
 */
std::size_t usable_cpus();

/**
 * The CPUs a cgroup v2 `cpu.max` text ("<quota> <period>" or "max <period>")
 * allows, rounded up; nullopt when it sets no quota or cannot be read.
 */
std::optional<std::size_t> cpus_from_quota(std::string_view cpu_max);

/**
 * The completion for every spawned task: exceptions never cross a task, so
 * one that escapes is logged (error level) and the task just ends.
 */
struct LogTaskException {
    log::Target target;
    void operator()(std::exception_ptr ep) const;
};

}  // namespace oskrel
