// Module log before the registry has filled the level table: every module is
// silent and the unconditional printer still writes to standard output.
#include <gtest/gtest.h>

#include "bl_debug.h"
#include "testsupport/testsupport.h"

using testsupport::StdoutCapture;

TEST(ModuleLogBeforeInit, EverythingSilentButTheUnconditionalPrinter)
{
    EXPECT_EQ(bl_dbg_level_get(BL_MOD_API), 0);
    StdoutCapture capture;
    EXPECT_EQ(bl_dbg_module_printf(BL_MOD_API, 1, "module\n"), -1);
    EXPECT_EQ(bl_dbg_module_printf(0x00000005, 1, "row zero\n"), -1);
    EXPECT_GT(bl_dbg_real_printf("early %d\n", 1), 0);
    std::string out = capture.stop();
    EXPECT_EQ(out.find("module"), std::string::npos);
    EXPECT_EQ(out.find("row zero"), std::string::npos);
    EXPECT_NE(out.find(": early 1\n"), std::string::npos);
}
