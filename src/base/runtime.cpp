#include "base/runtime.hpp"

namespace oskrel {

Runtime::Runtime(std::size_t workers) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    contexts_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        // Concurrency hint 1: each context is run by exactly one thread, so
        // Asio can skip the scheduler's locking.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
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
