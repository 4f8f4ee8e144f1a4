// oskrel-relay: pairs Agents and Apps by routing key and relays their traffic.

#include "app/config.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/process_stats.hpp"
#include "base/runtime.hpp"
#include "app/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

// Every connection costs a descriptor; the default soft limit (often 1024)
// would cap the relay far below what the machine allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

/** Buffers at least this large get pages of their own, returned to the system when freed. */
constexpr int MMAP_THRESHOLD_BYTES = 1 << 20;

// glibc raises its mmap threshold to the size of each large buffer freed (up
// to 32 MiB), after which such buffers come from the per-thread heaps and
// stay resident once freed: a client sending one 60 MiB message would leave
// the relay tens of MiB larger for good. A fixed threshold gives them back.
void keep_large_buffers_unpooled() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
#endif
}

/**
 * Descriptors that must stay free once every worker's event loop has its
 * own: the two listeners, a signal pipe, the cluster's NATS connection and
 * a few dozen clients. Below that the relay could not serve anyone.
 */
constexpr std::uint64_t MIN_SPARE_DESCRIPTORS = 32;

oskrel::Error too_few_descriptors(std::size_t workers, std::uint64_t limit) {
    return {fmt::format("the descriptor limit (RLIMIT_NOFILE) of {} cannot hold the event loops of {} workers "
                        "and at least {} descriptors more; raise the limit or set {} lower",
                        limit, workers, MIN_SPARE_DESCRIPTORS, oskrel::WORKERS_VAR),
            {}};
}

/**
 * The runtime with every worker's event loop open, or why it cannot be had
 * under this process's descriptor limit. Checked before anything is bound,
 * so that a limit too low for the worker count stops start-up instead of
 * leaving the relay to fail its first clients.
 */
oskrel::Result<std::unique_ptr<oskrel::Runtime>> build_runtime(std::size_t workers) {
    if (workers == 0) workers = oskrel::usable_cpus();
    std::unique_ptr<oskrel::Runtime> runtime;
    try {
        runtime = std::make_unique<oskrel::Runtime>(workers);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::system::errc::too_many_files_open) throw;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return too_few_descriptors(workers, limit.rlim_cur);
    }
    if (const auto stats = oskrel::read_process_stats();
        stats && stats->open_fds + MIN_SPARE_DESCRIPTORS > stats->max_fds)
        return too_few_descriptors(workers, stats->max_fds);
    return runtime;
}

}  // namespace

int main(int argc, char** argv) {
    switch (oskrel::requested_action(argc, argv)) {
        case oskrel::Action::help:
            fmt::print("{}", oskrel::usage_text(argc > 0 ? argv[0] : "oskrel-relay"));
            return 0;
        case oskrel::Action::version:
            fmt::print("{}\n", oskrel::version_text());
            return 0;
        case oskrel::Action::serve:
            break;
    }
    // A write to a peer that has gone must fail with EPIPE, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    keep_large_buffers_unpooled();

    const auto workers = oskrel::read_worker_count(std::getenv(oskrel::WORKERS_VAR));
    if (!workers) {
        fmt::print(stderr, "Error: {}\n", oskrel::error_report(workers.error()));
        return 1;
    }
    std::unique_ptr<oskrel::Runtime> runtime;
    try {
        auto built = build_runtime(*workers);
        if (!built) {
            fmt::print(stderr, "Error: {}\n", oskrel::error_report(built.error()));
            return 1;
        }
        runtime = std::move(*built);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        std::abort();
    }
    oskrel::log::init_logging();
    const oskrel::Config config = oskrel::read_config(argc, argv, std::getenv(oskrel::HEALTH_ADDR_VAR));

    runtime->start();
    auto finished = boost::asio::co_spawn(runtime->context(0), oskrel::run_relay(*runtime, config),
                                          boost::asio::use_future);
    std::optional<oskrel::Error> error;
    try {
        error = finished.get();
    } catch (const std::exception& e) {
        error = oskrel::Error{e.what(), {}};
    }
    // Stop every task before reporting; their sockets close with the process.
    runtime->stop();
    if (!error) std::_Exit(0);  // drained after a stop signal
    fmt::print(stderr, "Error: {}\n", oskrel::error_report(*error));
    std::fflush(stderr);
    // Connection tasks still own sockets and queues spread over every
    // context; tearing those down one context at a time buys nothing here.
    std::_Exit(1);
}
