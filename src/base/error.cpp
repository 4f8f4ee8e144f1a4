/*
 * Converts Boost error codes into `Error` values and turns an `Error` and its causes into the
 * report text. `os_error` wraps `os_error_text` and adds no causes. `throw_exception_from_error`
 * throws a `std::runtime_error` that carries only the message.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace oskrel {

std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

Error os_error(const boost::system::error_code& ec) { return Error{os_error_text(ec), {}}; }

std::string error_report(const Error& error) {
    std::string out = error.message;
    if (error.causes.empty()) return out;
    out += "\n\nCaused by:";
    if (error.causes.size() == 1) {
        out += "\n    ";
        out += error.causes.front();
        return out;
    }
    // With several causes, each line is numbered from 0, e.g. causes {"a", "b"} give "\n    0: a\n
    // 1: b".
    for (std::size_t i = 0; i < error.causes.size(); ++i)
        out += fmt::format("\n    {}: {}", i, error.causes[i]);
    return out;
}

void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw std::runtime_error(error.message);
}

}  // namespace oskrel
