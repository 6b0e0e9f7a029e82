#include <gtest/gtest.h>
#include "meta_json.h"
TEST(Placeholder, Builds) { SUCCEED(); }
