#pragma once

#include <random>

namespace oskrel::signaling {

/**
 * A fair random bit, for choosing which of two ready sources to serve first
 * so that neither can starve the other. Per thread; no locking.
 */
inline bool coin_flip() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1) != 0;
}

}  // namespace oskrel::signaling
