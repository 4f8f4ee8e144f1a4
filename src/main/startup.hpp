#pragma once

#include "main/config.hpp"
#include "main/error.hpp"
#include "main/runtime.hpp"

#include <boost/asio/awaitable.hpp>

namespace oskrel {

/**
 * The relay's start-up sequence followed by the accept loop. It only ever
 * finishes with the error that ends the process.
 */
boost::asio::awaitable<Error> run_relay(Runtime& runtime, Config config);

}  // namespace oskrel
