// The pause switch: under it a pause of any length returns, and observers
// still see it. A switch that failed to skip would hang the test until its
// time-out; nothing here measures time.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/pause.h"

namespace {

struct Seen {
    std::vector<uint32_t> pauses;
    static void Observe(uint32_t milliseconds, void* context)
    {
        static_cast<Seen*>(context)->pauses.push_back(milliseconds);
    }
};

class PauseSwitch : public ::testing::Test {
protected:
    Seen seen;
    ScopedPauseObserver observer{&Seen::Observe, &seen};
};

constexpr uint32_t kForever = UINT32_MAX;  // about 49 days

TEST_F(PauseSwitch, SkippedPausesReturnAndAreStillObserved)
{
    ScopedPausesSkipped skipped;
    Pause(kForever);
    Pause(100);
    EXPECT_EQ(seen.pauses, (std::vector<uint32_t>{kForever, 100}));
}

TEST_F(PauseSwitch, NestedScopesKeepSkippingUntilTheOuterEnds)
{
    ScopedPausesSkipped outer;
    {
        ScopedPausesSkipped inner;
        Pause(kForever);
    }
    // The inner scope put back the outer one's setting, not the product's.
    Pause(kForever);
    EXPECT_EQ(seen.pauses, (std::vector<uint32_t>{kForever, kForever}));
}

}  // namespace
