#pragma once

#include "app/config.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace oskrel {

/**
 * The relay's start-up sequence followed by the accept loop. Finishes with
 * the error that ends the process, or with nothing after a stop signal and
 * the drain of the connections.
 */
boost::asio::awaitable<std::optional<Error>> run_relay(Runtime& runtime, Config config);

}  // namespace oskrel
