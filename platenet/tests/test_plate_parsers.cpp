// Country parsers: the layout tables against an independent transcription
// (entry counts and a digest of their mask strings), and one case table of
// readings per parser from the documented examples.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_files.h"
#include "plate/plate_classes.h"
#include "plate/plate_layouts.h"
#include "platenet/platerec.h"

namespace {

uint64_t fnv1a(const std::string &s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(PlateLayouts, TablesMatchTheirTranscription)
{
    // Counts and FNV-1a digests of "mask/sep:type;" per entry (for the eu
    // bands and us states "mask/sep:position;"), computed from the layout
    // lists as documented, not from the library's tables.
    const struct {
        const char *name;
        int count;
        uint64_t digest;
    } expected[] = {
        {"de", 59, 0xc4ae2039e8adead9ull},
        {"at", 49, 0x87c1466bb59d72faull},
        {"fr", 12, 0x6373610afe9989faull},
        {"it", 34, 0x61fc99642d6bcb59ull},
        {"gb", 31, 0x598c57ac3532a6bcull},
        {"eu_be", 3, 0xcbee5e7c3eb7adccull},
        {"eu_ch", 4, 0x9f786e21119b3d2full},
        {"eu_es", 18, 0x79f87e748ce0eb13ull},
        {"eu_nl", 10, 0x4569137d68bec775ull},
        {"eu_ru", 9, 0xe7a36e462daa61a8ull},
        {"us_0", 6, 0xcb452c637134eb44ull},
        {"us_1", 1, 0x9e998f69c68d5d22ull},
        {"us_2", 3, 0xfbafd8831013f79aull},
        {"us_3", 2, 0x07cd5c0799af013eull},
        {"us_4", 3, 0xe9c7f66600350650ull},
        {"us_5", 6, 0x3d051a2ea54104fbull},
        {"us_6", 4, 0xd20e3928f9eda555ull},
        {"us_7", 3, 0xfc868bf5e4880c62ull},
        {"us_8", 2, 0x9f3122f5aaa7a979ull},
        {"us_9", 12, 0x81780fa78361d756ull},
        {"us_10", 3, 0xd7d65391a4b06a40ull},
        {"us_11", 1, 0x9e998f69c68d5d22ull},
        {"us_12", 9, 0x77edb5d6fae164aeull},
        {"us_13", 8, 0xa33c1099ced73375ull},
        {"us_14", 4, 0xc6499ba77f4db00bull},
        {"us_15", 2, 0x212bd6279d1b9e9eull},
        {"us_16", 2, 0x07cd5c0799af013eull},
        {"us_17", 2, 0x07cd5c0799af013eull},
        {"us_18", 3, 0x55316d64d608281cull},
        {"us_19", 2, 0xd4789841d7a7d844ull},
        {"us_20", 10, 0x10a6052a93b013d5ull},
        {"us_21", 9, 0x05a3d9019a5eedc5ull},
        {"us_22", 5, 0x9192ea7bf6e7431dull},
        {"us_23", 2, 0x07cd5c0799af013eull},
        {"us_24", 7, 0xd987bacc236fdb5dull},
        {"us_25", 6, 0xc4861cc8430cb836ull},
        {"us_26", 7, 0xf2a27f1fb939809eull},
        {"us_27", 5, 0x057d5acff0a39fe4ull},
        {"us_28", 5, 0xfd3b6dda46e91f9cull},
        {"us_29", 4, 0x34b3f2452753993cull},
        {"us_30", 4, 0x5402e20e0bc2b0beull},
        {"us_31", 4, 0xdb8ff5ac2f304399ull},
        {"us_32", 13, 0x4cfb613520d27be0ull},
        {"us_33", 5, 0x8b28c7a00b216ff6ull},
        {"us_34", 2, 0x07cd5c0799af013eull},
        {"us_35", 2, 0xf9d0fb2773630aefull},
        {"us_36", 2, 0x212bd6279d1b9e9eull},
        {"us_37", 3, 0x55316d64d608281cull},
        {"us_38", 1, 0x369d36fbda0ebf0full},
        {"us_39", 5, 0x354ca79f5dffea9eull},
        {"us_40", 4, 0xcfcc35a47944eb34ull},
        {"us_41", 12, 0x7956d82387257186ull},
        {"us_42", 4, 0x335e27126ac8f125ull},
        {"us_43", 13, 0xa8b6ac06afc191f5ull},
        {"us_44", 4, 0xd3cddf0bf8a67593ull},
        {"us_45", 4, 0x64995b1d3a8a8194ull},
        {"us_46", 1, 0xca3d09166419b44cull},
        {"us_47", 4, 0x865b1c6f44e42143ull},
        {"us_48", 6, 0x91bd0f14c6657ad2ull},
        {"us_49", 7, 0x64e6e3367e1996c4ull},
        {"us_50", 7, 0x8343ea47c60c25e0ull},
    };
    for (const auto &e : expected) {
        const plate_layout_table *t = plate_layout_table_named(e.name);
        ASSERT_NE(t, nullptr) << e.name;
        EXPECT_EQ(t->count, e.count) << e.name;
        std::string joined;
        for (int i = 0; i < t->count; ++i)
            joined += std::string(t->layouts[i].mask) + "/" + std::to_string(t->layouts[i].sep) + ":" +
                      std::to_string(t->layouts[i].type) + ";";
        EXPECT_EQ(fnv1a(joined), e.digest) << e.name;
    }
    EXPECT_EQ(plate_layout_table_named("xx"), nullptr);
}

std::string class_names()
{
    return pn_test::digit_and_letter_names() + "Ö\nÜ\n";
}

int class_of(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '[')
        return 36;  // umlaut O
    if (c == ']')
        return 37;  // umlaut U
    return 10 + (c - 'A');
}

struct Char {
    char c;
    int x0, y0, x1, y1;
    float score = 0.9f;
    char second = 0;  // second class, 0 none
    float second_score = 0.0f;
};

// One line of characters 10 wide and 20 high from x, with an extra gap
// before position gap_at.
std::vector<Char> line_of(const std::string &text, int y0 = 10, int gap_at = -1, int x = 10)
{
    std::vector<Char> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<int>(i) == gap_at)
            x += 12;
        out.push_back({text[i], x, y0, x + 10, y0 + 20});
        x += 12;
    }
    return out;
}

struct Parsed {
    int result;
    std::string text;
    int plate_type;
    int corr;
};

struct Parser {
    pn_test::TempDir dir;
    iv_platerec_t *h;
    explicit Parser(const char *country) { h = iv_platerec_pp_create(country, dir.write("n", class_names()).c_str(), nullptr); }
    ~Parser() { iv_platerec_release(h); }

    Parsed read(const std::vector<Char> &chars, int roi_w = 120, int roi_h = 60, int sub_idx = -1,
                float sub_score = 0.0f)
    {
        std::vector<int32_t> boxes;
        std::vector<float> scores;
        for (const Char &c : chars) {
            boxes.insert(boxes.end(), {c.x0, c.y0, c.x1, c.y1});
            std::vector<float> row(h->classes + 1, 0.0f);
            row[class_of(c.c)] = c.score;
            if (c.second)
                row[class_of(c.second)] = c.second_score;
            row[h->classes] = c.score;
            scores.insert(scores.end(), row.begin(), row.end());
        }
        h->sub_idx = sub_idx;
        h->sub_score = sub_score;
        int32_t corr = -1, l_idx = -1;
        const int r = iv_platerec_postprocess(h, boxes.data(), scores.data(), static_cast<int>(chars.size()),
                                              roi_w, roi_h, &corr, &l_idx);
        return {r, h->text, h->plate_type, corr};
    }
};

std::vector<Char> two_lines(const std::string &upper, const std::string &lower)
{
    std::vector<Char> out = line_of(upper, 2, -1, 20);
    for (const Char &c : line_of(lower, 30, -1, 10))
        out.push_back(c);
    return out;
}

TEST(PlateParsers, German)
{
    Parser p("de");
    ASSERT_NE(p.h, nullptr);
    const struct {
        const char *name;
        std::vector<Char> chars;
        const char *text;
        int type;
    } cases[] = {
        {"one line with a gap", line_of("AB1234", 10, 2), "AB1234", 2},
        {"two letters over four digits", two_lines("AB", "1234"), "AB1234", 2},
        {"letters read as digits", line_of("BOB12S4", 10, 3), "BOB1254", 2},
        {"first of equal scores", line_of("BOB1Z34", 10, 3), "BOBIZ34", 0},
        {"two characters", line_of("AB"), "AB", -1},
        {"three characters", line_of("AB1"), "AB1", -1},
    };
    for (const auto &c : cases) {
        const Parsed r = p.read(c.chars);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.plate_type, c.type) << c.name;
        EXPECT_EQ(r.corr, 1) << c.name;
    }
}

TEST(PlateParsers, TallBoxesAndTheHeightBand)
{
    Parser p("de");
    ASSERT_NE(p.h, nullptr);
    auto with_tall = [](char c, float score) {
        std::vector<Char> chars = line_of("AB12", 10, 2);
        chars[3] = {c, chars[3].x0, 10, chars[3].x0 + 4, 30, score};
        return chars;
    };
    EXPECT_EQ(p.read(with_tall('7', 0.7f)).text, "AB1");
    EXPECT_EQ(p.read(with_tall('1', 0.7f)).text, "AB11");
    EXPECT_EQ(p.read(with_tall('7', 0.8f)).text, "AB17");
    // A short character is outside the height band past two characters.
    std::vector<Char> chars = line_of("AB123");
    chars[4].y0 = 20;
    EXPECT_EQ(p.read(chars).text, "AB12");
    // With two characters the band is not applied.
    std::vector<Char> pair = line_of("AB");
    pair[1].y0 = 25;
    EXPECT_EQ(p.read(pair).text, "AB");
}

TEST(PlateParsers, Austrian)
{
    Parser p("at");
    ASSERT_NE(p.h, nullptr);
    // Q is read as O, then forced to a digit in a digit position.
    Parsed r = p.read(line_of("WQ123A", 10, 1));
    EXPECT_EQ(r.text, "W0123A");
    EXPECT_GE(r.plate_type, 0);
    // Umlaut O read as O; the weighted scores (its 0.6 against the 1's 0.9)
    // choose LDDDD over LLLDD, so it becomes 0.
    std::vector<Char> umlaut = line_of("G1[23", 10, 1);
    umlaut[2].score = 0.6f;
    r = p.read(umlaut);
    EXPECT_EQ(r.text, "G1023");
    EXPECT_EQ(r.plate_type, 2);
    EXPECT_EQ(p.read(line_of("AB1")).plate_type, -1);
}

TEST(PlateParsers, French)
{
    Parser p("fr");
    ASSERT_NE(p.h, nullptr);
    // DDDLLDX: a final A after a 2 stays when its score is at least 0.6.
    std::vector<Char> chars = line_of("123AB2A", 10, 3);
    Parsed r = p.read(chars);
    EXPECT_EQ(r.text, "123AB2A");
    EXPECT_EQ(r.plate_type, 1);
    EXPECT_EQ(r.corr, 1);
    chars[6].score = 0.55f;
    chars[6].second = '4';
    chars[6].second_score = 0.3f;
    EXPECT_EQ(p.read(chars).text, "123AB24");
    std::vector<Char> after3 = line_of("123AB3A", 10, 3);
    after3[6].second = '4';
    after3[6].second_score = 0.3f;
    EXPECT_EQ(p.read(after3).text, "123AB34");
    // A letter position holding 0 or O becomes Q.
    EXPECT_EQ(p.read(line_of("AB123OD", 10, 2)).text, "AB123QD");
    // Kinds matching no layout: corr 0.
    r = p.read(line_of("ABCDEFGH"));
    EXPECT_EQ(r.corr, 0);
}

TEST(PlateParsers, Italian)
{
    Parser p("it");
    ASSERT_NE(p.h, nullptr);
    Parsed r = p.read(line_of("AB123CD", 10, 2));
    EXPECT_EQ(r.text, "AB123CD");
    EXPECT_EQ(r.plate_type, 0);
    r = p.read(line_of("A8I23CD", 10, 2));  // 8 -> B, I -> 1 under LLNNNLL
    EXPECT_EQ(r.text, "AB123CD");
    EXPECT_EQ(p.read(line_of("AB12")).plate_type, -1);
}

TEST(PlateParsers, Polish)
{
    Parser p("pl");
    ASSERT_NE(p.h, nullptr);
    const struct {
        const char *name;
        std::vector<Char> chars;
        const char *text;
    } cases[] = {
        {"two-letter code", line_of("WA12345", 10, 2), "WA12345"},
        {"I and O after the code", line_of("WAI234O", 10, 2), "WA12340"},
        {"one line of four", line_of("K123"), "K123"},
        {"code digit read as letter", line_of("0123"), "O123"},
    };
    for (const auto &c : cases) {
        const Parsed r = p.read(c.chars);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.plate_type, 0) << c.name;
        EXPECT_EQ(r.corr, 1) << c.name;
    }
    std::vector<Char> weak = line_of("WA123456", 10, 2);
    weak[7].score = 0.44f;
    EXPECT_EQ(p.read(weak).text, "WA12345");
}

// The district-code flags and the repair of the characters after the code.
TEST(PlateParsers, PolishShiftSixTwoLinesAndRepair)
{
    Parser p("pl");
    ASSERT_NE(p.h, nullptr);
    // SHIFT: a digit second in a two-character code, at most two digits at
    // the end: the letters between take letters (0 to O).
    std::vector<Char> shift = line_of("W10BC12", 10, 2);
    // SIX: code, three digits 0-8 and a final B: the code's I becomes 1.
    std::vector<Char> six = line_of("KI123B", 10, 2);
    // Repair: the five after the code read DLDLD; the weakest of them (B at
    // 0.7) moves up to its second class 8, or goes without one.
    std::vector<Char> moved = line_of("WA1A2B3", 10, 2), removed = moved;
    moved[5].score = 0.7f;
    moved[5].second = '8';
    moved[5].second_score = 0.5f;
    removed[5].score = 0.7f;
    const struct {
        const char *name;
        std::vector<Char> chars;
        const char *text;
    } cases[] = {
        {"shift maps the middle to letters", shift, "W1OBC12"},
        {"six maps the code's I to 1", six, "K1123B"},
        {"without six the code's I stays", line_of("KI123C", 10, 2), "KI123C"},
        {"two lines: upper code of two, O after it becomes 0", two_lines("WA", "12O45"), "WA12045"},
        {"two lines: code of three keeps I after it", two_lines("KRA", "1I34O"), "KRA1I340"},
        {"repair moves the weakest up", moved, "WA1A283"},
        {"repair removes the weakest", removed, "WA1A23"},
    };
    for (const auto &c : cases) {
        const Parsed r = p.read(c.chars);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.plate_type, 0) << c.name;
        EXPECT_EQ(r.corr, 1) << c.name;
    }
}

TEST(PlateParsers, EuropeanBandsAndDispatch)
{
    Parser be("be");
    ASSERT_NE(be.h, nullptr);
    Parsed r = be.read(line_of("1ABC234", 10, 1), 120, 60, -1, 0.0f);
    EXPECT_EQ(be.h->sub_idx, 0);
    EXPECT_FLOAT_EQ(be.h->sub_score, 1.0f);
    EXPECT_EQ(r.text, "1ABC234");
    EXPECT_EQ(r.plate_type, 2);  // DLLLDDD

    Parser bx("bx");
    ASSERT_NE(bx.h, nullptr);
    bx.read(line_of("1ABC234"), 120, 60, 3, 0.2f);
    EXPECT_EQ(bx.h->sub_idx, 3);  // not an eu_eu code, and no parser for it anyway

    Parser eu("eu");
    ASSERT_NE(eu.h, nullptr);
    // nl band with a score below 0.5: the core runs but takes no layout.
    EXPECT_EQ(eu.read(line_of("12ABC3"), 120, 60, 3, 0.39f).plate_type, -1);
    // No band: plate_type 0, nothing forced.
    r = eu.read(line_of("O1AB2"), 120, 60, -1, 0.0f);
    EXPECT_EQ(r.plate_type, 0);
    EXPECT_EQ(r.text, "O1AB2");
    // Band 1 (de) with a good score goes to the German parser.
    r = eu.read(line_of("AB1234", 10, 2), 120, 60, 1, 0.9f);
    EXPECT_EQ(r.plate_type, 2);

    Parser ru("ru");
    ASSERT_NE(ru.h, nullptr);
    // LDDDLLDD: S read as 5, 8 at a letter position becomes B.
    r = ru.read(line_of("A123B8S7", 10, 6));
    EXPECT_EQ(ru.h->sub_idx, 4);
    EXPECT_EQ(r.text, "A123BB57");
    EXPECT_EQ(r.plate_type, 0);
}

TEST(PlateParsers, RussianLetterForcingAndStubs)
{
    Parser p("ru");
    ASSERT_NE(p.h, nullptr);
    p.h->num_chars = 1;
    p.h->order[0] = 0;
    const struct {
        int top, second;
        float second_score;
        int result, after;
    } cases[] = {
        {class_of('K'), -1, 0, 0, class_of('K')}, {class_of('D'), class_of('M'), 0.02f, 1, class_of('M')},
        {class_of('D'), class_of('M'), 0.01f, 0, class_of('D')}, {7, -1, 0, 0, class_of('T')},
        {9, -1, 0, 0, class_of('O')}, {3, -1, 0, 0, class_of('B')}, {5, -1, 0, 0, 5},
    };
    for (const auto &c : cases) {
        p.h->cand_cls[0][0] = c.top;
        p.h->cand_cls[0][1] = c.second;
        p.h->cand_cls[0][2] = -1;
        p.h->cand_score[0][1] = c.second_score;
        p.h->cand_score[0][2] = 0;
        EXPECT_EQ(iv_platerec_digit_to_letter_p_ru(p.h, 0), c.result) << c.top;
        EXPECT_EQ(p.h->cand_cls[0][0], c.after) << c.top;
    }
    for (auto fn : {iv_platerec_at_recognize_ocr, iv_platerec_de_recognize_ocr, iv_platerec_fr_recognize_ocr,
                    iv_platerec_it_recognize_ocr, iv_platerec_pl_recognize_ocr, iv_platerec_eu_recognize_ocr,
                    iv_platerec_us_recognize_ocr})
        EXPECT_EQ(fn(nullptr), -1);
}

}  // namespace

namespace {

TEST(PlateParsers, British)
{
    Parser p("gb");
    ASSERT_NE(p.h, nullptr);
    const struct {
        const char *name;
        std::vector<Char> chars;
        const char *text;
        int type, corr;
    } cases[] = {
        {"current format", line_of("AB12CDE", 10, 4), "AB12CDE", 0, 1},
        {"digits forced at N", line_of("ABI2CDE", 10, 4), "AB12CDE", 0, 1},
        {"w mask takes 1 and I", line_of("ABI1234", 10, 3), "ABI1234", 5, 1},
        {"two characters", line_of("A1"), "A1", 4, 1},
        {"one character", line_of("A"), "A", -1, 0},
    };
    for (const auto &c : cases) {
        const Parsed r = p.read(c.chars);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.plate_type, c.type) << c.name;
        EXPECT_EQ(r.corr, c.corr) << c.name;
    }
    // Kinds matching no layout of their length: corr 0 even though a layout
    // was used for forcing.
    const Parsed r = p.read(line_of("ABCDEFG"));
    EXPECT_EQ(r.corr, 0);
}

TEST(PlateParsers, UnitedStates)
{
    Parser p("us");
    ASSERT_NE(p.h, nullptr);
    const struct {
        const char *name;
        std::vector<Char> chars;
        int sub_idx;
        float sub_score;
        const char *text;
        int type;
    } cases[] = {
        {"state 1 LLLDDD", line_of("ABC123", 10, 3), 1, 0.9f, "ABC123", 0},
        {"state 1 forces digits", line_of("ABCI23", 10, 3), 1, 0.9f, "ABC123", 0},
        {"state 49 first of twins", line_of("123456"), 49, 0.9f, "123456", 5},
        {"score 0.5 takes nothing", line_of("ABC123", 10, 3), 1, 0.5f, "ABC123", -1},
        {"no state: mostly letters read 0 as O", line_of("ABC0D"), -1, 0.0f, "ABCOD", -1},
        {"state 51: no layout", line_of("AB0CD"), 51, 0.9f, "ABOCD", -1},
        {"state 14: O becomes 0", line_of("123OAB"), 14, 0.9f, "1230AB", 2},
    };
    for (const auto &c : cases) {
        const Parsed r = p.read(c.chars, 120, 60, c.sub_idx, c.sub_score);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.plate_type, c.type) << c.name;
        EXPECT_EQ(r.corr, 1) << c.name;
    }
}

}  // namespace

namespace {

// Readings by class id for the kr (95 classes) and jp (199 classes) parsers.
struct IdParser {
    pn_test::TempDir dir;
    iv_platerec_t *h;
    IdParser(const char *country, int classes)
    {
        std::string names;
        for (int i = 0; i < classes; ++i)
            names += "c" + std::to_string(i) + "\n";
        h = iv_platerec_pp_create(country, dir.write("n", names).c_str(), nullptr);
    }
    ~IdParser() { iv_platerec_release(h); }

    struct Id {
        int cls;
        int x0, y0;
        float score = 0.9f;
        int second = -1;
        float second_score = 0.0f;
    };

    std::vector<int> read(const std::vector<Id> &ids, int32_t *corr, int32_t *l_idx, int roi_w = 200)
    {
        std::vector<int32_t> boxes;
        std::vector<float> scores;
        for (const Id &c : ids) {
            boxes.insert(boxes.end(), {c.x0, c.y0, c.x0 + 10, c.y0 + 20});
            std::vector<float> row(h->classes + 1, 0.0f);
            row[c.cls] = c.score;
            if (c.second >= 0)
                row[c.second] = c.second_score;
            row[h->classes] = c.score;
            scores.insert(scores.end(), row.begin(), row.end());
        }
        iv_platerec_postprocess(h, boxes.data(), scores.data(), static_cast<int>(ids.size()), roi_w, 60, corr, l_idx);
        return std::vector<int>(h->out_cls, h->out_cls + h->num_chars);
    }
};

std::vector<IdParser::Id> id_line(const std::vector<int> &cls, int y0 = 30, int x = 10)
{
    std::vector<IdParser::Id> out;
    for (int c : cls) {
        out.push_back({c, x, y0});
        x += 12;
    }
    return out;
}

std::vector<IdParser::Id> id_lines(const std::vector<int> &upper, const std::vector<int> &lower)
{
    std::vector<IdParser::Id> out = id_line(upper, 2, 30);
    for (const auto &c : id_line(lower, 30, 10))
        out.push_back(c);
    return out;
}

TEST(PlateParsers, KoreanReadings)
{
    IdParser p("kr", 95);
    ASSERT_NE(p.h, nullptr);
    int32_t corr = -1, l_idx = -1;
    // Seven characters: digit, digit, set P letter, four digits.
    auto seven = id_line({1, 2, 20, 3, 4, 5, 6});
    seven[2].second = 21;
    seven[2].second_score = 0.5f;
    EXPECT_EQ(p.read(seven, &corr, &l_idx), (std::vector<int>{1, 2, 20, 3, 4, 5, 6}));
    EXPECT_EQ(p.h->plate_type, 0);
    EXPECT_EQ(corr, 1);
    EXPECT_EQ(l_idx, 0);
    // Eight: prefix, two digits, set C, four digits.
    EXPECT_EQ(p.read(id_line({65, 1, 2, 16, 3, 4, 5, 6}), &corr, &l_idx),
              (std::vector<int>{65, 1, 2, 16, 3, 4, 5, 6}));
    EXPECT_EQ(p.h->plate_type, 1);
    EXPECT_EQ(corr, 1);
    EXPECT_EQ(l_idx, 1);
    // Six characters of no pattern: cut to the last four with a corr pointer.
    EXPECT_EQ(p.read(id_line({1, 2, 3, 4, 5, 6}), &corr, &l_idx), (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(corr, 0);
    EXPECT_EQ(p.h->plate_type, -1);
    EXPECT_EQ(p.read(id_line({1, 2, 3, 4, 5, 6}), nullptr, nullptr).size(), 6u);
    // Two lines: an upper-line prefix and two digits over six characters.
    const auto two = p.read(id_lines({80, 1, 2}, {20, 3, 4, 5, 6, 7}), &corr, &l_idx);
    EXPECT_EQ(p.h->plate_type, 5);
    EXPECT_EQ(two, (std::vector<int>{80, 1, 2, 20, 3, 4, 5, 6}));
    EXPECT_EQ(corr, 1);
    EXPECT_EQ(l_idx, 4);
    // Fewer than five characters: no letter choice, and no letter at all.
    p.read(id_line({1, 2, 3}), &corr, &l_idx);
    EXPECT_EQ(p.h->plate_type, -1);
    EXPECT_EQ(corr, 0);
}

// Two-line kinds A and B and the letter search of one-line readings.
TEST(PlateParsers, KoreanTwoLineKindsAndLetterSearch)
{
    IdParser p("kr", 95);
    ASSERT_NE(p.h, nullptr);
    using Ids = std::vector<IdParser::Id>;
    auto with_score = [](Ids ids, size_t at, float score) {
        ids[at].score = score;
        return ids;
    };
    // Kind B: a prefix whose score wins the cut of the upper line to one.
    Ids kind_b = with_score(id_lines({80, 20, 3}, {1, 2, 20, 3, 4, 5, 6}), 0, 0.95f);
    // A wide gap after the first character: it is dropped.
    Ids gap = id_line({5}, 30, 10);
    for (const auto &c : id_line({1, 2, 20, 3, 4, 5, 6}, 30, 40))
        gap.push_back(c);
    const struct {
        const char *name;
        Ids ids;
        std::vector<int> out;
        int type, corr, l_idx;
    } cases[] = {
        {"kind A: no upper prefix", id_lines({1, 2, 20}, {3, 4, 5, 6}), {1, 2, 20, 3, 4, 5, 6}, 2, 1, 3},
        {"kind A: lower line cut to four", with_score(id_lines({1, 2, 20}, {3, 4, 5, 6, 7}), 7, 0.5f),
         {1, 2, 20, 3, 4, 5, 6}, 2, 1, 3},
        {"kind B: prefix without two digits", kind_b, {80, 1, 2, 20, 3, 4, 5, 6}, 6, 1, 0},
        {"letter after four: three before it stay", id_line({1, 2, 3, 4, 20, 5, 6, 7, 8}),
         {2, 3, 4, 20, 5, 6, 7, 8}, 0, 1, 0},
        {"two letters: the weaker goes", with_score(id_line({1, 2, 20, 21, 3, 4, 5, 6}), 3, 0.8f),
         {1, 2, 20, 3, 4, 5, 6}, 0, 1, 0},
        {"prefix before three: kept, weakest tail goes", with_score(id_line({65, 1, 2, 20, 3, 4, 5, 6, 7}), 8, 0.5f),
         {65, 1, 2, 20, 3, 4, 5, 6}, 1, 1, 1},
        {"prefix beaten by the letter's score",
         with_score(with_score(id_line({65, 1, 2, 20, 3, 4, 5, 6, 7}), 8, 0.5f), 3, 0.95f),
         {1, 2, 20, 3, 4, 5, 6}, 0, 1, 0},
        {"gap before the second character", gap, {1, 2, 20, 3, 4, 5, 6}, 0, 1, 0},
    };
    for (const auto &c : cases) {
        int32_t corr = -1, l_idx = -1;
        EXPECT_EQ(p.read(c.ids, &corr, &l_idx), c.out) << c.name;
        EXPECT_EQ(p.h->plate_type, c.type) << c.name;
        EXPECT_EQ(corr, c.corr) << c.name;
        EXPECT_EQ(l_idx, c.l_idx) << c.name;
    }
}

TEST(PlateParsers, JapaneseReadings)
{
    IdParser p("jp", 199);
    ASSERT_NE(p.h, nullptr);
    int32_t corr = -1, l_idx = -1;
    const std::vector<int> upper = {70, 3, 0, 0}, lower = {30, 1, 2, 3, 4};
    EXPECT_EQ(p.read(id_lines(upper, lower), &corr, &l_idx), (std::vector<int>{70, 3, 0, 0, 30, 1, 2, 3, 4}));
    EXPECT_EQ(p.h->plate_type, 0);
    EXPECT_EQ(corr, 1);
    EXPECT_EQ(l_idx, 4);
    // Filler marks lead the number: still valid; four of them are not.
    p.read(id_lines(upper, {30, 10, 10, 5, 6}), &corr, &l_idx);
    EXPECT_EQ(corr, 1);
    p.read(id_lines(upper, {30, 10, 10, 10, 10}), &corr, &l_idx);
    EXPECT_EQ(corr, 0);
    // A lower line of seven whose best kana is at position 2 loses the two
    // characters before it.
    auto seven = id_lines(upper, {5, 6, 30, 1, 2, 3, 4});
    seven[4 + 2].score = 0.95f;
    EXPECT_EQ(p.read(seven, &corr, &l_idx), (std::vector<int>{70, 3, 0, 0, 30, 1, 2, 3, 4}));
    EXPECT_EQ(corr, 1);
}

TEST(PlateParsers, PlateChecks)
{
    const int good8[] = {65, 1, 2, 16, 3, 4, 5, 6}, bad8[] = {65, 1, 2, 20, 3, 4, 5, 6};
    EXPECT_EQ(kr_check_plate8(good8), 1);
    EXPECT_EQ(kr_check_plate8(bad8), 0);
    // kr class rows: digits 0-9, upper prefixes 78-94, prefixes 61-77,
    // letters 10-60, set C 15-18, set D 49, set P 10-14 and 19-48.
    const int counts[KR_CLASS_ROWS] = {10, 17, 17, 51, 4, 1, 35};
    for (int row = 0; row < KR_CLASS_ROWS; ++row) {
        int n = 0;
        for (int c = 0; c < KR_CLASS_COUNT; ++c)
            n += kr_class_sets[row][c];
        EXPECT_EQ(n, counts[row]) << "row " << row;
        EXPECT_EQ(kr_in_row(row, 95), 0);
    }
    EXPECT_TRUE(kr_in_row(KR_SET_P, 14) && !kr_in_row(KR_SET_P, 15) && kr_in_row(KR_SET_P, 19));
    // jp kana of the plate check: 11, 12, 15, 22, 24 and 28-65.
    std::vector<int> kana;
    for (int c = 0; c < 200; ++c)
        if (jp_is_valid_kana(c))
            kana.push_back(c);
    std::vector<int> want = {11, 12, 15, 22, 24};
    for (int c = 28; c <= 65; ++c)
        want.push_back(c);
    EXPECT_EQ(kana, want);
    const int up3[] = {66, 9, 0}, up4[] = {198, 1, 13, 23}, low[] = {12, 1, 0, 0, 0}, bad_low[] = {13, 1, 0, 0, 0};
    EXPECT_EQ(jp_check_plate(up3, 3, low), 1);
    EXPECT_EQ(jp_check_plate(up4, 4, low), 1);
    EXPECT_EQ(jp_check_plate(up4, 4, bad_low), 0);
    EXPECT_EQ(jp_check_plate(up3, 2, low), 0);
    const int zero_first[] = {12, 0, 1, 2, 3};
    EXPECT_EQ(jp_check_plate(up3, 3, zero_first), 0);
}

}  // namespace
