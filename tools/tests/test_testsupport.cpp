// Shared test helpers: hex parsing (a table of good and bad inputs) and
// temporary folders under TMPDIR.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "testsupport/testsupport.h"

using testsupport::Bytes;

TEST(TestSupport, FromHexReadsPairsAndRefusesBadText)
{
    struct Case {
        const char *hex;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {"", true, {}},
        {"00ff7F", true, {0x00, 0xff, 0x7f}},
        {"DeadBeef", true, {0xde, 0xad, 0xbe, 0xef}},
        {"abc", false, {}},
        {"0g", false, {}},
        {" 1", false, {}},
        {"12-4", false, {}},
    };
    // "0g", " 1" and "12-4" have an even length, so only the digit check can refuse them; "abc"
    // fails on its length.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        if (c.ok) {
            EXPECT_EQ(testsupport::from_hex(c.hex), c.bytes);
            // The round trip compares bytes, not text, because to_hex writes lower case: "00ff7F"
            // comes back as "00ff7f".
            EXPECT_EQ(testsupport::from_hex(testsupport::to_hex(c.bytes)), c.bytes);
        } else {
            EXPECT_THROW(testsupport::from_hex(c.hex), std::invalid_argument);
        }
    }
}

TEST(TestSupport, TempDirGoesUnderTmpdirAndIsRemoved)
{
    testsupport::TempDir root("root");
    const char *old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", root.path().c_str(), 1);
    std::string inner;
    {
        testsupport::TempDir dir("inner");
        inner = dir.path();
        testsupport::write_file(dir.file("a"), "x");
        // rfind from position 0 is a prefix test.
        EXPECT_EQ(inner.rfind(root.path() + "/inner_", 0), 0u) << inner;
    }
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    struct stat st;
    // The inner folder's scope has ended, so stat must fail.
    EXPECT_NE(stat(inner.c_str(), &st), 0);
}
