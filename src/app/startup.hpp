#pragma once

#include "app/config.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

#include <boost/asio/awaitable.hpp>

namespace oskrel {

/**
 * The relay's start-up sequence followed by the accept loop. It only ever
 * finishes with the error that ends the process.
 */
boost::asio::awaitable<Error> run_relay(Runtime& runtime, Config config);

}  // namespace oskrel
