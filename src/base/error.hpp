#pragma once
// Failures that travel up to the entry point: a message and a chain of causes.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace oskrel {

/** A failure with its own message and, optionally, the causes beneath it. */
struct Error {
    std::string message;
    std::vector<std::string> causes;
};

/** A value or the failure that prevented it; used by start-up and the accept loop. */
template <class T>
using Result = boost::system::result<T, Error>;

/**
 * The text the relay shows for an operating-system error: "{} (os error {})",
 * e.g. "Address already in use (os error 98)". Errors of other categories
 * (resolver, TLS, WebSocket) show their own message.
 */
std::string os_error_text(const boost::system::error_code& ec);
Error os_error(const boost::system::error_code& ec);

/**
 * The report printed after "Error: ": the message and, when there are causes,
 * a blank line, "Caused by:" and the causes indented (numbered if several).
 */
std::string error_report(const Error& error);

/** Lets `result::value()` throw; only tests call it. */
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

}  // namespace oskrel
