// libboardparam's vendor file: round trip, missing file, long codes and
// the atomic replacement.
#include <boardparam.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Points the library at a file in a temporary folder through the environment variable, then stores
// codes and reads them back. The variable is cleared after each test so that it cannot leak into
// the next.
class BoardparamTest : public ::testing::Test {
protected:
    void SetUp() override { setenv(BOARDPARAM_FILE_ENV, dir_.file("vendor").c_str(), 1); }
    void TearDown() override { unsetenv(BOARDPARAM_FILE_ENV); }
    testsupport::TempDir dir_{"boardparam"};
};

TEST_F(BoardparamTest, StoredCodeReadsBackAndMissingFileReadsEmpty) {
    char buf[BOARDPARAM_VENDOR_MAX];
    ASSERT_EQ(boardparam_get_vendor(buf), 0);
    EXPECT_STREQ(buf, "");
    // The empty code follows a longer one to show that storing replaces the old text instead of
    // leaving part of it.
    for (const char *code : {"ACME", "", "two words", "ACME-2"}) {
        ASSERT_EQ(boardparam_set_vendor(code), 0) << code;
        ASSERT_EQ(boardparam_get_vendor(buf), 0);
        EXPECT_STREQ(buf, code);
    }
    EXPECT_EQ(testsupport::read_file(dir_.file("vendor")), "ACME-2");
}

TEST_F(BoardparamTest, LongCodeIsCutAndAnUnwritableFolderFails) {
    std::string code(3000, 'v');
    ASSERT_EQ(boardparam_set_vendor(code.c_str()), 0);
    char buf[BOARDPARAM_VENDOR_MAX];
    ASSERT_EQ(boardparam_get_vendor(buf), 0);
    EXPECT_EQ(std::string(buf), code.substr(0, BOARDPARAM_VENDOR_MAX - 1));

    // The parent folder does not exist, so the temporary file cannot be created there.
    setenv(BOARDPARAM_FILE_ENV, dir_.file("missing/vendor").c_str(), 1);
    EXPECT_EQ(boardparam_set_vendor("X"), -1);
}

} // namespace
