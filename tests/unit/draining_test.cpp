#include "signaling/draining.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace oskrel::signaling {
namespace {

struct Lingering final : Draining {
    int stops = 0;
    void post_stop_draining() override { ++stops; }
};

TEST(DrainingList, BeyondItsBoundTheOldestIsToldToStopOnceAndLeavesTheList) {
    DrainingList list(3);
    std::array<Lingering, 6> c{};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(list.add(c[i])) << i;
    EXPECT_TRUE(list.add(c[3]));
    EXPECT_EQ(c[0].stops, 1);
    EXPECT_EQ(list.size(), 3u);
    // One that closed by itself is no longer the oldest to stop.
    list.remove(c[1]);
    EXPECT_FALSE(list.add(c[4]));
    EXPECT_TRUE(list.add(c[5]));
    EXPECT_EQ(c[2].stops, 1);
    // Told once: removing one already taken off changes nothing.
    list.remove(c[0]);
    EXPECT_EQ(list.size(), 3u);
    const std::vector<int> stops{c[0].stops, c[1].stops, c[2].stops, c[3].stops, c[4].stops, c[5].stops};
    EXPECT_EQ(stops, (std::vector<int>{1, 0, 1, 0, 0, 0}));
    for (auto& one : c) list.remove(one);
    EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace oskrel::signaling
