#include "base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sched.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace oskrel {

std::optional<std::size_t> cpus_from_quota(std::string_view cpu_max) {
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota_text = cpu_max.substr(0, space);
    std::string_view period_text = cpu_max.substr(space + 1);
    while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) period_text.remove_suffix(1);
    std::uint64_t quota = 0, period = 0;
    const auto parse = [](std::string_view text, std::uint64_t& out) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc{} && end == text.data() + text.size();
    };
    if (!parse(quota_text, quota) || !parse(period_text, period) || quota == 0 || period == 0) return std::nullopt;
    return std::max<std::uint64_t>(1, (quota + period - 1) / period);
}

std::size_t usable_cpus() {
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
    std::ifstream cpu_max("/sys/fs/cgroup/cpu.max");
    const std::string text{std::istreambuf_iterator<char>(cpu_max), std::istreambuf_iterator<char>()};
    if (const auto quota = cpus_from_quota(text)) cpus = std::min(cpus, *quota);
    return cpus;
}

Runtime::Runtime(std::size_t workers) {
    if (workers == 0) workers = usable_cpus();
    contexts_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        // Concurrency hint 1: each context is run by exactly one thread, so
        // Asio can skip the scheduler's locking.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        // Asio opens a context's epoll, eventfd and timerfd descriptors with
        // its first timer or socket. Opened here, they cannot be the ones
        // missing when a burst of clients has taken every descriptor: then
        // only accepting fails, and that is retried.
        boost::asio::steady_timer{*contexts_.back()};
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { run_worker(*c); });
}

void Runtime::run_worker(boost::asio::io_context& ctx) {
    // Tasks catch their own exceptions; one thrown by a bare completion
    // handler would otherwise end the whole process on one client's account.
    // Asio leaves the context usable after such an exception, so the worker
    // just carries on.
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (const std::exception& e) {
            LOG_ERROR(log::Target::relay, "Worker caught an exception: {}", e.what());
        } catch (...) {
            LOG_ERROR(log::Target::relay, "Worker caught an exception");
        }
    }
}

void Runtime::stop() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    blocking_.stop();
    blocking_.join();
}

boost::asio::io_context& Runtime::next() noexcept {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void LogTaskException::operator()(std::exception_ptr ep) const {
    if (!ep) return;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        LOG_ERROR(target, "Task failed: {}", e.what());
    } catch (...) {
        LOG_ERROR(target, "Task failed");
    }
}

}  // namespace oskrel
