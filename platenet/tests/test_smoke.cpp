#include <gtest/gtest.h>
#include "platenet/network.h"
TEST(Smoke, Links) { EXPECT_STREQ(ffmt2str(0x102), "fix16"); }
