#pragma once
// Drives a coroutine to completion from a test body.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

namespace oskrel::test {

/** Runs `task` on `ctx` (already run by another thread) and waits for its result. */
template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> task,
         std::chrono::seconds timeout = std::chrono::seconds(10)) {
    // co_spawn needs a default-constructible result; T need not be one.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    auto future = boost::asio::co_spawn(ctx, wrapped(std::move(task)), boost::asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task timed out");
    return std::move(*future.get());
}

}  // namespace oskrel::test
