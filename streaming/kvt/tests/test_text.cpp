// Header-value parsers, header fields and parameters by name, case-blind
// prefixes, replay time texts and address kinds, as the RTSP engine meets
// them in responses and SDP.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "kvt_util.h"

namespace {

// Checks the text helpers of kvt_util.h against tables of inputs and expected results. Each row of
// kParseCases goes through run_parser, which picks the parser by the row's kind, and TableOfCases
// then compares the result, the text written and the bytes past the stated capacity. Prefixes,
// clock texts and address kinds have tables local to their own tests. The last test has no
// expected values: it feeds random text to the token parsers and checks only the result's range
// and the terminator. The tests share constant data alone, so they can run in any order.
const char kResponse[] =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 3\r\n"
    "Session: 12345678;timeout=60\r\n"
    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D\r\n"
    "WWW-Authenticate: Digest realm=\"IP Camera\", nonce=\"abc123\"\r\n"
    "content-length: 42\r\n"
    "Empty:\r\n"
    "\r\n";

// Selects the parser for a row and with it which end fields count. STR and CASE_STR stop at end1,
// STR2 at the nearer of end1 and end2, STR_TERM at end1 or the line end, whichever comes first;
// the others read neither field.
enum Kind { STR, CASE_STR, TERM, CASE_TERM, STR2, STR_TERM, HEADER, PARAM };

struct ParseCase {
    const char *name;
    Kind kind;
    const char *text;
    // Literal text including its colon, equals sign or quote for the token parsers; a bare name
    // for HEADER and PARAM.
    const char *token;
    const char *end1;
    const char *end2;
    // Capacity handed to the parser, terminator included: 4 turns "IP Camera" into "IP " and 8
    // leaves "RTP/AVP". It must not exceed the 400 bytes of the buffer in TableOfCases.
    int dst_size;
    // 1 means the value was found, even if it is empty or was cut to fit; 0 means the token, the
    // name or a required end is absent.
    int result;
    const char *value;  // nullptr: destination untouched
};

// Blanks between token and value are dropped: "CSeq:" on "CSeq: 3" yields "3", without the blank.
// A new row needs a distinct name, since the name is what a failure message shows.
const ParseCase kParseCases[] = {
    {"session up to semicolon", STR, kResponse, "Session:", ";", nullptr, 300, 1, "12345678"},
    {"realm between quotes", STR, kResponse, "realm=\"", "\"", nullptr, 300, 1, "IP Camera"},
    {"missing token", STR, kResponse, "Range:", ";", nullptr, 300, 0, nullptr},
    {"missing end token", STR, kResponse, "nonce=\"", "#", nullptr, 300, 0, nullptr},
    {"value cut to capacity", STR, kResponse, "realm=\"", "\"", nullptr, 4, 1, "IP "},
    {"case-blind token and end", CASE_STR, kResponse, "TRANSPORT:", "INTERLEAVED", nullptr, 300,
     1, "RTP/AVP/TCP;unicast;"},
    {"cseq to line end", TERM, kResponse, "CSeq:", nullptr, nullptr, 300, 1, "3"},
    {"empty value", TERM, kResponse, "Empty:", nullptr, nullptr, 300, 1, ""},
    {"empty value after token with blank", TERM, "CSeq: \r\nX: 1\r\n", "CSeq: ", nullptr, nullptr,
     300, 1, ""},
    // A blank value ends at its own line: the next header is not its value.
    {"blank value", TERM, "CSeq: \r\nSession: 99\r\n", "CSeq:", nullptr, nullptr, 300, 1, ""},
    {"blank value, lone LF", TERM, "CSeq: \t\nSession: 99\n", "CSeq:", nullptr, nullptr, 300, 1,
     ""},
    {"case-blind blank value", CASE_TERM, "cseq: \r\nSession: 99\r\n", "CSeq:", nullptr,
     nullptr, 300, 1, ""},
    {"case-blind empty value", CASE_TERM, "CSeq:\r\nSession: 99\r\n", "CSeq:", nullptr, nullptr,
     300, 1, ""},
    {"blank value before end token", STR_TERM, "ssrc= \r\nx=1;\r\n", "ssrc=", ";", nullptr, 300,
     1, ""},
    {"no line end", TERM, "CSeq: 7", "CSeq:", nullptr, nullptr, 300, 0, nullptr},
    {"long value cut and terminated", TERM, kResponse, "Transport:", nullptr, nullptr, 8, 1,
     "RTP/AVP"},
    {"lone LF line end", TERM, "a=control:track1\nb=x", "a=control:", nullptr, nullptr, 300, 1,
     "track1"},
    {"lone CR line end", TERM, "a=control:track1\rb=x", "a=control:", nullptr, nullptr, 300, 1,
     "track1"},
    // Mixed line ends: the value stops at its own line's LF, not at a later CR.
    {"LF before a later CR", TERM, "a=control:track1\na=rtpmap:96 H264/90000\r", "a=control:",
     nullptr, nullptr, 300, 1, "track1"},
    {"LF before a later CR LF", STR_TERM, "ssrc=1A2B\nx=1\r\n", "ssrc=", ";", nullptr, 300, 1,
     "1A2B"},
    {"case-blind header", CASE_TERM, kResponse, "Content-Length:", nullptr, nullptr, 300, 1, "42"},
    {"case-blind missing", CASE_TERM, kResponse, "Content-Base:", nullptr, nullptr, 300, 0,
     nullptr},
    {"nearer of two ends", STR2, kResponse, "Session:", "\r\n", ";", 300, 1, "12345678"},
    {"only second end", STR2, "Session: abc\r\n", "Session:", ";", "\r\n", 300, 1, "abc"},
    {"neither end", STR2, "Session: abc", "Session:", ";", ",", 300, 0, nullptr},
    {"end token before line end", STR_TERM, kResponse, "Session:", ";", nullptr, 300, 1,
     "12345678"},
    {"line end before end token", STR_TERM, kResponse, "CSeq:", ";", nullptr, 300, 1, "3"},
    {"ssrc at line end", STR_TERM, kResponse, "ssrc=", ";", nullptr, 300, 1, "1A2B3C4D"},
    {"neither follows", STR_TERM, "ssrc=1A2B", "ssrc=", ";", nullptr, 300, 0, nullptr},
    // Header fields by name: any letter case, blanks around the colon, only
    // in the head, never the start line or a longer name.
    {"field in another case", HEADER, kResponse, "CONTENT-LENGTH", nullptr, nullptr, 300, 1, "42"},
    {"field name as written", HEADER, kResponse, "Session", nullptr, nullptr, 300, 1,
     "12345678;timeout=60"},
    {"blanks around the colon", HEADER, "RTSP/1.0 200 OK\r\nCseq :  9 \r\n\r\n", "CSeq", nullptr,
     nullptr, 300, 1, "9"},
    {"no blank after the colon", HEADER, "RTSP/1.0 200 OK\r\ncseq:9\r\n\r\n", "CSeq", nullptr,
     nullptr, 300, 1, "9"},
    {"empty field", HEADER, kResponse, "empty", nullptr, nullptr, 300, 1, ""},
    {"longer name", HEADER, "RTSP/1.0 200 OK\r\nCSeqX: 9\r\n\r\n", "CSeq", nullptr, nullptr,
     300, 0, nullptr},
    {"name inside a value", HEADER, "RTSP/1.0 200 OK\r\nX-Note: CSeq: 9\r\n\r\n", "CSeq",
     nullptr, nullptr, 300, 0, nullptr},
    {"only in the body", HEADER, "RTSP/1.0 200 OK\r\nA: 1\r\n\r\nCSeq: 9\r\n", "CSeq", nullptr,
     nullptr, 300, 0, nullptr},
    {"start line is no field", HEADER, "CSeq: 9\r\nA: 1\r\n\r\n", "CSeq", nullptr, nullptr,
     300, 0, nullptr},
    {"lone LF lines", HEADER, "RTSP/1.0 200 OK\nA: 1\nCSeq: 4\n\n", "cseq", nullptr, nullptr,
     300, 1, "4"},
    {"last line without its end", HEADER, "RTSP/1.0 200 OK\r\nCSeq: 4", "CSeq", nullptr,
     nullptr, 300, 1, "4"},
    {"field value cut", HEADER, kResponse, "transport", nullptr, nullptr, 8, 1, "RTP/AVP"},
    // Parameters of a field value by name.
    {"parameter", PARAM, "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D", "interleaved",
     nullptr, nullptr, 300, 1, "0-1"},
    {"last parameter", PARAM, "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D", "ssrc", nullptr,
     nullptr, 300, 1, "1A2B3C4D"},
    {"parameter in another case, blanks", PARAM, "RTP/AVP; SSRC = 0A0B ;x=1", "ssrc", nullptr,
     nullptr, 300, 1, "0A0B"},
    {"port is not client_port", PARAM, "RTP/AVP;client_port=5000-5001;port=6000-6001", "port",
     nullptr, nullptr, 300, 1, "6000-6001"},
    {"only client_port", PARAM, "RTP/AVP;client_port=5000-5001", "port", nullptr, nullptr, 300, 0,
     nullptr},
    {"parameter without value", PARAM, "abc;unicast;timeout", "timeout", nullptr, nullptr, 300, 0,
     nullptr},
    {"session timeout", PARAM, "12345678;timeout=60", "timeout", nullptr, nullptr, 300, 1, "60"},
};

// Passes the parser's result through unchanged; dst must hold at least c.dst_size bytes.
int run_parser(const ParseCase &c, char *dst)
{
    switch (c.kind) {
    case STR: return kvt_util_str_parser_str(c.text, c.token, c.end1, dst, c.dst_size);
    case CASE_STR: return kvt_util_str_case_parser_str(c.text, c.token, c.end1, dst, c.dst_size);
    case TERM: return kvt_util_str_parser_termination(c.text, c.token, dst, c.dst_size);
    case CASE_TERM: return kvt_util_str_case_parser_termination(c.text, c.token, dst, c.dst_size);
    case STR2: return kvt_util_str_parser_str2(c.text, c.token, c.end1, c.end2, dst, c.dst_size);
    case STR_TERM:
        return kvt_util_str_parser_str_termination(c.text, c.token, c.end1, dst, c.dst_size);
    case HEADER: return kvt_util_rtsp_header(c.text, c.token, dst, c.dst_size);
    case PARAM: return kvt_util_rtsp_param(c.text, c.token, dst, c.dst_size);
    }
    // Reached only by a kind without a case above. No row expects -1, so such a row fails the
    // result check.
    return -1;
}

// The first two checks let the test go on to the next row, but a byte changed beyond the capacity
// ends the whole test there.
TEST(HeaderParsers, TableOfCases)
{
    for (const auto &c : kParseCases) {
        char dst[400];
        // '#' occurs in no expected value, so any byte that differs from it was written by the
        // parser.
        memset(dst, '#', sizeof dst);
        // Bounds the string functions below: if a parser left out its terminator, "3" would read
        // as "3###..." and fail the comparison instead of running off the buffer.
        dst[sizeof dst - 1] = '\0';
        EXPECT_EQ(run_parser(c, dst), c.result) << c.name;
        // An expected "" is not a null pointer, so it takes this branch: an empty value must still
        // be written as a terminator.
        if (c.value) {
            EXPECT_STREQ(dst, c.value) << c.name;
        } else {
            // Counts the leading '#' characters; all 399 remain only if nothing was written. Even
            // a lone terminator at dst[0] would bring the count to 0.
            EXPECT_EQ(strspn(dst, "#"), sizeof dst - 1) << c.name << ": destination written";
        }
        // Nothing beyond the stated capacity is touched.
        for (int i = c.dst_size; i < int(sizeof dst) - 1; i++)
            ASSERT_EQ(dst[i], '#') << c.name << ": byte " << i << " beyond capacity";
    }
}

TEST(HeaderParsers, RefuseBadArguments)
{
    char dst[8] = "keep";
    EXPECT_EQ(kvt_util_str_parser_str(nullptr, "a", "b", dst, 8), 0);
    // The text holds the token and a line end, so the zero capacity is the only reason for the
    // refusal.
    EXPECT_EQ(kvt_util_str_parser_termination("a: b\r\n", "a:", dst, 0), 0);
    EXPECT_STREQ(dst, "keep");
}

struct PrefixCase {
    const char *text, *prefix;
    int result;
    // Offset just past the prefix: "Content-Length:" has 15 characters, so the rest begins at the
    // blank before "10". The -1 of failing rows is not read.
    int after_offset;
};

TEST(Stristart, MatchesIgnoringCase)
{
    // "Content" is shorter than its prefix, so the comparison must fail at the end of the text; an
    // empty prefix matches at offset 0.
    const PrefixCase cases[] = {
        {"Content-Length: 10", "CONTENT-LENGTH:", 1, 15},
        {"content-length: 10", "Content-Length:", 1, 15},
        {"Content", "CONTENT-LENGTH:", 0, -1},
        {"Content-Type: x", "CONTENT-LENGTH:", 0, -1},
        {"abc", "", 1, 0},
    };
    for (const auto &c : cases) {
        // Reset for every row, so that a failed match can be shown to leave the pointer untouched.
        const char *after = nullptr;
        EXPECT_EQ(kvt_util_stristart(c.text, c.prefix, &after), c.result) << c.text;
        // Compares addresses, not characters: the result must point into the given text.
        if (c.result)
            EXPECT_EQ(after, c.text + c.after_offset) << c.text;
        else
            EXPECT_EQ(after, nullptr) << c.text;
    }
    // The out pointer is optional.
    EXPECT_EQ(kvt_util_stristart("RTSP/1.0", "rtsp/", nullptr), 1);
}

TEST(Iso8601, ClockTextsMatchGmtime)
{
    // -1 must round down to the previous second: second -1 with 999 ms left over, not second 0
    // with -1 ms. The row for 29 February 2000 covers a leap day in a century year.
    struct Case {
        int64_t msec;
        const char *text;
    } const cases[] = {
        {0, "19700101T000000.000Z"},
        {1234, "19700101T000001.234Z"},
        {1700000000999LL, "20231114T221320.999Z"},
        {951782400000LL, "20000229T000000.000Z"},
        {-1, "19691231T235959.999Z"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(kvt_util_str_utc_msec_to_iso8601(c.msec), c.text) << c.msec;
    // Independent check against strftime for a spread of times.
    for (int64_t sec = 0; sec < 4102444800LL; sec += 86399 * 97) {
        // The loop's step is 97 days less 97 seconds, so each pass lands on another date and the
        // time of day slides back: the second one is 1970-04-07 23:58:23.
        time_t t = time_t(sec);
        struct tm tm_utc;
        gmtime_r(&t, &tm_utc);
        char expected[64];
        // strftime knows no milliseconds, so the 42 added below stands here as literal text,
        // padded to three digits.
        strftime(expected, sizeof expected, "%Y%m%dT%H%M%S.042Z", &tm_utc);
        ASSERT_STREQ(kvt_util_str_utc_msec_to_iso8601(sec * 1000 + 42), expected);
    }
}

TEST(AddressKind, ClassifiesTexts)
{
    const struct {
        const char *addr;
        int kind;
    } cases[] = {
        {"192.168.0.10", 10}, {"fe80::1", 11}, {"::ffff:10.0.0.1", 11}, {"10.0.0.1a", 12},
        {"camera.local", 12}, {"", -1},        {nullptr, -1},           {"1.2.3", 10},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kvt_util_check_addr_type(c.addr), c.kind) << (c.addr ? c.addr : "(null)");
}

}  // namespace

namespace {

// Bounded fuzzing of the parsers with random header-like text in exactly
// sized buffers; the sanitizer builds catch any access outside them.
TEST(HeaderParsers, RandomTextStaysInsideBuffers)
{
    // Made of the characters the tokens use plus blanks, a quote and line ends, so that matches
    // and near matches come up often.
    const char alphabet[] = "ab:;=\" \t\r\nCSeq";
    // The draws below use % 7, which must follow the length of this list. The empty string tests
    // an empty token or end.
    const char *tokens[] = {"a", "CSeq:", ":", "\r\n", ";", "b=", ""};
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(99);
    for (int round = 0; round < 20000; round++) {
        size_t len = rng() % 40;
        // Exactly the text and its terminator, so that a read one byte too far leaves the
        // allocation.
        std::unique_ptr<char[]> text(new char[len + 1]);
        for (size_t i = 0; i < len; i++)
            text[i] = alphabet[rng() % (sizeof alphabet - 1)];
        text[len] = '\0';
        const char *token = tokens[rng() % 7];
        const char *end1 = tokens[rng() % 7];
        const char *end2 = tokens[rng() % 7];
        // 1 to 12: at least one byte is needed for the terminator written below.
        int dst_size = 1 + int(rng() % 12);
        std::unique_ptr<char[]> dst(new char[size_t(dst_size)]);
        // A parser that finds nothing may leave the destination alone; without this the terminator
        // check would read uninitialised bytes.
        dst[0] = '\0';
        // The numbers 0 to 5 follow the order of the first six values of Kind but are not tied to
        // it.
        int kind = int(rng() % 6);
        int r = 0;
        switch (kind) {
        case 0: r = kvt_util_str_parser_str(text.get(), token, end1, dst.get(), dst_size); break;
        case 1: r = kvt_util_str_case_parser_str(text.get(), token, end1, dst.get(), dst_size); break;
        case 2: r = kvt_util_str_parser_termination(text.get(), token, dst.get(), dst_size); break;
        case 3: r = kvt_util_str_case_parser_termination(text.get(), token, dst.get(), dst_size); break;
        case 4: r = kvt_util_str_parser_str2(text.get(), token, end1, end2, dst.get(), dst_size); break;
        default: r = kvt_util_str_parser_str_termination(text.get(), token, end1, dst.get(), dst_size); break;
        }
        ASSERT_TRUE(r == 0 || r == 1);
        // strnlen stops at dst_size and returns it when no terminator lies inside, hence the
        // strict comparison.
        ASSERT_LT(strnlen(dst.get(), size_t(dst_size)), size_t(dst_size)) << "unterminated";
    }
}

}  // namespace
