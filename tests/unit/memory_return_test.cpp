#include "app/memory_return.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oskrel {
namespace {

/** One sample of the gauges and whether memory should go back at it. */
struct Sample {
    std::uint64_t accepted, open;
    bool due;
};

struct Case {
    std::string name;
    std::vector<Sample> samples;
};

class MemoryReturn : public testing::TestWithParam<Case> {};

TEST_P(MemoryReturn, GivesBackWhenTheRelayShrinksOrFallsIdle) {
    MemoryReturnRule rule;
    const auto& samples = GetParam().samples;
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(rule.due(samples[i].accepted, samples[i].open), samples[i].due)
            << "sample " << i << ": accepted " << samples[i].accepted << ", open " << samples[i].open;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, MemoryReturn,
    testing::Values(
        Case{"NothingEverHappened", {{0, 0, false}, {0, 0, false}}},
        // A crowd of 4000 leaves down to 1000: 3000 ended and a quarter left.
        Case{"CrowdLeaves", {{4000, 4000, false}, {4000, 2500, false}, {4000, 1000, true}, {4000, 1000, false}}},
        // Halved, but too few ended for a shrink to count; emptying still does.
        Case{"SmallCrowdOnlyWhenEmpty", {{600, 600, false}, {600, 200, false}, {600, 0, true}, {600, 0, false}}},
        // Steady churn: 400 open while tens of thousands come and go.
        Case{"SteadyChurnNeverActs", {{400, 400, false}, {20000, 390, false}, {40000, 410, false}, {60000, 380, false}}},
        // The shrink resets the peak: a second halving needs a new 1000 ended.
        Case{"ShrinkThenFallIdle",
             {{3000, 3000, false}, {3000, 1200, true}, {3000, 500, false}, {3000, 0, true}}},
        // Idle again after one more connection came and went.
        Case{"EachIdlePeriodOnce", {{1, 0, true}, {1, 0, false}, {2, 1, false}, {2, 0, true}, {2, 0, false}}},
        // Connections accepted between the two reads are open, not ended.
        Case{"OpenAheadOfAccepted", {{0, 2, false}, {2, 2, false}, {2, 0, true}}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace oskrel
