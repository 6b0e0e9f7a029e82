// Description and data file readers, option look-ups, number-format names
// and the small utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_files.h"

using namespace pn_test;

namespace {

struct CfgCase {
    const char *name;
    const char *text;
    const char *key;          // looked up in the last section
    const char *want_val;     // null: absent or without value
    int want_int;             // option_find_int with default -1
    const char *want_output;  // substring of everything printed, or ""
    const char *unused;       // substring printed by option_unused, or "" for nothing
};

const CfgCase kCfgCases[] = {
    {"comment_after_value", "[net]\n[conv]\nsize = 3 # three\n", "size", "3#three", 3, "", ""},
    {"crlf_keeps_carriage_return", "[net]\r\n[conv]\r\nsize=3\r\n", "size", "3\r", 3, "", ""},
    {"empty_value_refused", "[net]\n[conv]\nanchors=\n", "anchors", nullptr, -1,
     "Config file error at line 3: 'anchors'", ""},
    {"bare_flag_is_key_without_value", "[net]\n[conv]\nflip\n", "flip", nullptr, -1,
     "flip: Using default '-1'", ""},
    {"duplicated_key_first_wins", "[net]\n[conv]\nsize=3\nsize=5\n", "size", "3", 3, "",
     "Unused field: 'size = 5'"},
    {"last_line_without_line_feed", "[net]\n[conv]\nsize=7", "size", "7", 7, "", ""},
    {"comment_lines_and_blanks", "[net]\n#x=1\n;y=2\n   # z=3\n\n[conv]\n\t size\t=\t9\n",
     "size", "9", 9, "", ""},
    {"hex_is_not_decimal", "[net]\n[conv]\nsize=0x10\n", "size", "0x10", 0, "", ""},
    {"missing_key_default", "[net]\n[conv]\nother=1\n", "size", nullptr, -1,
     "size: Using default '-1'", "Unused field: 'other = 1'"},
    {"out_of_range_reads_default", "[net]\n[conv]\nsize=22147483647\n", "size",
     "22147483647", -1, "", ""},
    {"below_int_min_reads_default", "[net]\n[conv]\nsize=-2147483649\n", "size",
     "-2147483649", -1, "", ""},
};

class CfgFile : public ::testing::TestWithParam<CfgCase> {};

TEST_P(CfgFile, ReadsLikeTheFormatSays)
{
    const CfgCase &c = GetParam();
    TempDir dir;
    std::string path = dir.write("x.cfg", c.text);
    testing::internal::CaptureStdout();
    list *sections = read_net_cfg(path.c_str());
    ASSERT_NE(sections, nullptr);
    ASSERT_EQ(sections->size, 2);
    section *s = static_cast<section *>(sections->back->value);
    int got = option_find_int(s->options, c.key, -1, 0);
    const char *val = option_find(s->options, c.key);
    option_unused(s->options);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want_int);
    if (c.want_val) {
        EXPECT_STREQ(val, c.want_val);
    } else {
        EXPECT_EQ(val, nullptr);
    }
    if (*c.want_output) {
        EXPECT_NE(out.find(c.want_output), std::string::npos) << out;
    }
    if (*c.unused) {
        EXPECT_NE(out.find(c.unused), std::string::npos) << out;
    } else {
        EXPECT_EQ(out.find("Unused field"), std::string::npos) << out;
    }
    free_net_cfg(sections);
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgFile, ::testing::ValuesIn(kCfgCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CfgFile, CrlfHeaderIsNotNet)
{
    TempDir dir;
    std::string path = dir.write("x.cfg", "[net]\r\nwidth=4\r\n");
    list *sections = read_net_cfg(path.c_str());
    ASSERT_NE(sections, nullptr);
    EXPECT_STREQ(static_cast<section *>(sections->front->value)->type, "[net]\r");
    free_net_cfg(sections);
}

TEST(CfgFile, LongLinesAreReadWhole)
{
    TempDir dir;
    std::string value(5000, '7');
    std::string path = dir.write("x.data", "names=" + value + "\nclasses=3\n");
    list *opts = read_data_cfg(path.c_str());
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(option_find_str(opts, "names", nullptr, 1), value);
    EXPECT_EQ(option_find_int(opts, "classes", 20, 1), 3);
    free_options(opts);
}

TEST(CfgFile, MissingFileIsReported)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_net_cfg("/nonexistent/x.cfg"), nullptr);
    EXPECT_EQ(read_data_cfg("/nonexistent/x.data"), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot open: /nonexistent/x.cfg\n"), std::string::npos);
}

TEST(CfgFile, DataFileKeepsBracketLinesAsKeys)
{
    TempDir dir;
    std::string path = dir.write("x.data", "[plate]\ncountry=kr\nclasses = 40\nnames=a.names");
    list *opts = read_data_cfg(path.c_str());
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(opts->size, 4);
    EXPECT_STREQ(option_find_str(opts, "country", nullptr, 1), "kr");
    EXPECT_EQ(option_find_int(opts, "classes", 20, 1), 40);
    EXPECT_STREQ(option_find_str(opts, "names", nullptr, 1), "a.names");
    free_options(opts);
}

TEST(Options, ListsCountCommasAndConvertEmptyEntriesToZero)
{
    list *l = list_make();
    char a[] = "layers=1,,3", b[] = "anchors=0.5, 1.25,2";
    ASSERT_EQ(read_option(a, l), 1);
    ASSERT_EQ(read_option(b, l), 1);
    int *ints = nullptr;
    ASSERT_EQ(option_find_int_list(l, "layers", &ints), 3);
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{1, 0, 3}));
    float *floats = nullptr;
    ASSERT_EQ(option_find_float_list(l, "anchors", &floats), 3);
    EXPECT_EQ(std::vector<float>(floats, floats + 3), (std::vector<float>{0.5f, 1.25f, 2.0f}));
    EXPECT_EQ(option_find_int_list(l, "absent", nullptr), 0);
    EXPECT_FLOAT_EQ(option_find_float(l, "absent", 1, 0.25f), 0.25f);
    free(ints);
    free(floats);
    // The lines belong to the caller here, not to the options.
    for (list_node *n = l->front; n; n = n->next)
        free(n->value);
    list_free(l);
}

TEST(NumberFormats, NamesAndSearch)
{
    struct {
        const char *text;
        int code;
    } cases[] = {
        {"flt16", 2}, {"flt32", 4}, {"fix08", 0x101}, {"fix16", 0x102}, {"fix32", 0x104},
        {"int08", 0x201}, {"int16", 0x202}, {"int32", 0x204}, {"model_FIX16.weights", 0x102},
        {"plate-fix16.cfg", 0x102}, {"Fix16", 0}, {"float", 0}, {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str2ffmt(c.text), c.code) << c.text;
        if (c.code && std::strlen(c.text) == 5) {
            EXPECT_STREQ(ffmt2str(c.code), c.text);
        }
    }
    EXPECT_EQ(str2ffmt(nullptr), 0);
    EXPECT_STREQ(ffmt2str(0x103), "Unknown");
    EXPECT_STREQ(ffmt2str(0), "Unknown");
}

TEST(Utilities, TopKDescendingAndPaddedWithMinusOne)
{
    float v[] = {0.5f, 2.0f, 0.25f, 3.0f, 1.0f};
    int idx[7];
    top_k(v, 5, 7, idx);
    EXPECT_EQ(std::vector<int>(idx, idx + 7), (std::vector<int>{3, 1, 4, 0, 2, -1, -1}));
    top_k(v, 5, 2, idx);
    EXPECT_EQ(std::vector<int>(idx, idx + 2), (std::vector<int>{3, 1}));
    float ties[] = {1.0f, 1.0f, 1.0f};
    top_k(ties, 3, 3, idx);
    EXPECT_EQ(std::vector<int>(idx, idx + 3), (std::vector<int>{0, 1, 2}));
}

TEST(Utilities, ArgumentVectors)
{
    char p[] = "prog", t[] = "-thresh", tv[] = "0.25", g[] = "-gpu", gv[] = "3", f[] = "-flip",
         n[] = "-name", nv[] = "x";
    char *argv[] = {p, t, tv, g, gv, f, n, nv};
    int argc = 8;
    EXPECT_EQ(find_int_arg(argc, argv, "-gpu", 7), 3);
    EXPECT_FLOAT_EQ(find_float_arg(argc, argv, "-thresh", 0.5f), 0.25f);
    EXPECT_EQ(find_arg(argc, argv, "-flip"), 1);
    EXPECT_EQ(find_arg(argc, argv, "-flip"), 0);
    EXPECT_EQ(find_char_arg(argc, argv, "-name", nullptr), nv);
    EXPECT_EQ(find_int_arg(argc, argv, "-gpu", 7), 7);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_EQ(argv[1], nullptr);
}

TEST(Utilities, PathsAndStrings)
{
    char buf[64];
    EXPECT_STREQ(get_filename("/a/b.c/plate.kr.weights", buf), "plate.kr");
    char *owned = get_filename("noext", nullptr);
    EXPECT_STREQ(owned, "noext");
    free(owned);
    find_replace("data/voc.names", "voc", "plate", buf);
    EXPECT_STREQ(buf, "data/plate.names");
    find_replace("abc", "x", "y", buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(atou_strip("kr-12 34ab5"), 12345);
    EXPECT_EQ(atou_strip("none"), 0);
    int in[] = {1, 2, 3, -6}, out[4];
    cumsum_int(4, in, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{1, 3, 6, 0}));
    float r0[] = {1, 2}, r1[] = {3, 5}, r2[] = {2, 2};
    float *rows[] = {r0, r1, r2}, avg[2];
    mean_arrays(rows, 3, 2, avg);
    EXPECT_FLOAT_EQ(avg[0], 6.0f * (1.0f / 3.0f));
    EXPECT_FLOAT_EQ(avg[1], 9.0f * (1.0f / 3.0f));
}

TEST(Utilities, DigitHashFindsExactNames)
{
    char s0[] = "11", s1[] = "A1", s2[] = "21", s3[] = "x";
    char *names[] = {s0, s1, s2, s3};
    for (int copy : {0, 1}) {
        hash *h = hash_create(4, names, copy);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(hash_lookup(h, "11"), 0);
        EXPECT_EQ(hash_lookup(h, "A1"), 1);
        EXPECT_EQ(hash_lookup(h, "21"), 2);
        EXPECT_EQ(hash_lookup(h, "x"), 3);
        EXPECT_EQ(hash_lookup(h, "B1"), -1);
        hash_release(h);
    }
}

TEST(Utilities, ListToArrayKeepsOrder)
{
    list *l = list_make();
    int a = 1, b = 2, c = 3;
    list_insert(l, &a);
    list_insert(l, &b);
    list_insert(l, &c);
    void **arr = list_to_array(l);
    EXPECT_EQ(arr[0], &a);
    EXPECT_EQ(arr[2], &c);
    EXPECT_EQ(l->back->prev->value, &b);
    free(arr);
    list_free(l);
    list_insert(nullptr, &a);
    EXPECT_EQ(list_to_array(nullptr), nullptr);
}

}  // namespace
