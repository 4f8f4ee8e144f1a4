/*
 * Checks LineCap, whose next() gives a verdict for each occurrence of a repeated line. The run
 * helper turns the sequence of verdicts into a string of letters, so each table row can compare a
 * whole sequence at once instead of checking one call at a time.
 */
#include "signaling/line_cap.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oskrel::signaling {
namespace {

/** One letter per occurrence: L logged, N the suppression notice, S suppressed. */
std::string run(LineCap& cap, std::size_t occurrences) {
    std::string out;
    for (std::size_t i = 0; i < occurrences; ++i) {
        switch (cap.next()) {
        case LineCap::Verdict::log: out += 'L'; break;
        case LineCap::Verdict::notice: out += 'N'; break;
        case LineCap::Verdict::suppress: out += 'S'; break;
        }
    }
    return out;
}

TEST(LineCap, LogsTheFirstFewThenOneNoticeThenNothing) {
    struct Case {
        std::size_t limit;
        std::size_t occurrences;
        std::string expected;
    };
    const Case cases[] = {
        {3, 2, "LL"},
        {3, 3, "LLL"},
        {3, 4, "LLLN"},
        {3, 7, "LLLNSSS"},
        {0, 3, "NSS"},
        {REPEATED_LINE_LIMIT, REPEATED_LINE_LIMIT + 3, std::string(REPEATED_LINE_LIMIT, 'L') + "NSS"},
    };
    for (const Case& c : cases) {
        // Each row builds a fresh cap, so counts never carry over between rows. The limit-0 row
        // shows that the notice comes on the very first occurrence, and every later one is
        // suppressed.
        SCOPED_TRACE(testing::Message() << c.limit << " of " << c.occurrences);
        LineCap cap(c.limit);
        EXPECT_EQ(run(cap, c.occurrences), c.expected);
    }
}

}  // namespace
}  // namespace oskrel::signaling
