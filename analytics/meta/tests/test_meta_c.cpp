// C layer of the metadata converter, built once per module flavour: the
// field readers and the bounds of json_serialize_n.
#include <gtest/gtest.h>

#include <jansson.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "meta_json.h"
#include "meta_real.h"

// One suite name per flavour, so that both test programs register apart.
#ifdef META_FLAVOUR_YQ
#define FLAVOURED(suite) YqMeta##suite
#else
#define FLAVOURED(suite) Metaconv##suite
#endif

namespace {

struct TimeCase {
    const char *text;
    meta_timestamp_t timestamp;
    int32_t process_time;
};

TEST(FLAVOURED(ParseTime), Fields)
{
    const meta_timestamp_t untouched_ts = 77;
    const TimeCase cases[] = {
        {"123:456", 123, 456},
        {"", untouched_ts, -9},
        {"5", 5, -9},
        {"5:", 5, 0},
        {":6", 0, 6},
        {"1:2:3:4", 1, 2},
        {"  42x:  -17y", 42, -17},
        {"abc:def", 0, 0},
        {"1:99999999999", 1, INT32_MAX},
        {"1:-99999999999", 1, INT32_MIN},
#ifdef META_FLAVOUR_YQ
        {"-5:1", -5, 1},
        {"99999999999999999999:1", INT64_MAX, 1},
#else
        {"18446744073709551615:1", UINT64_MAX, 1},
        {"-1:1", UINT64_MAX, 1},
#endif
    };
    for (const TimeCase &c : cases) {
        meta_timestamp_t timestamp = untouched_ts;
        int32_t process_time = -9;
        EXPECT_EQ(parse_time(c.text, &timestamp, &process_time), 1);
        EXPECT_EQ(timestamp, c.timestamp) << c.text;
        EXPECT_EQ(process_time, c.process_time) << c.text;
    }
}

struct ObjCase {
    const char *text;
    const char *class_name;
    float reals[5];
    int32_t tid;
};

TEST(FLAVOURED(ParseObj), Fields)
{
    const ObjCase cases[] = {
        {"person:0.1:0.2:0.3:0.4:0.9:7", "person", {0.1f, 0.2f, 0.3f, 0.4f, 0.9f}, 7},
        {"person:0.1:0.2:0.3:0.4:0.9:7:8:9", "person", {0.1f, 0.2f, 0.3f, 0.4f, 0.9f}, 7},
        {"", "", {0, 0, 0, 0, 0}, 0},
        {"car", "car", {0, 0, 0, 0, 0}, 0},
        {"car:x", "car", {0, 0, 0, 0, 0}, 0},
        {"car:1:2", "car", {1, 2, 0, 0, 0}, 0},
        {"car: -1.5e1:+2:3abc:.5:1", "car", {-15, 2, 3, 0.5f, 1}, 0},
        {"car:nan:inf:-inf:1e39:-1e39:3", "car", {0, 0, 0, 0, 0}, 3},
        {"car:1:1:1:1:1:-99999999999", "car", {1, 1, 1, 1, 1}, INT32_MIN},
        {"0123456789012345678901234567890", "0123456789012345678901234567890", {0, 0, 0, 0, 0}, 0},
        {"0123456789012345678901234567890123456789:1", "0123456789012345678901234567890", {1, 0, 0, 0, 0}, 0},
        // "\xc3\xa9" is two bytes: the cut at 31 would split the 16th one
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", {0, 0, 0, 0, 0}, 0},
    };
    for (const ObjCase &c : cases) {
        OBJ obj;
        std::memset(&obj, 0, sizeof obj);
        EXPECT_EQ(parse_obj(c.text, &obj), 1);
        EXPECT_STREQ(obj.class_name, c.class_name) << c.text;
        const float got[5] = {obj.x0, obj.y0, obj.x1, obj.y1, obj.score};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(got[i], c.reals[i]) << c.text << " field " << i;
        EXPECT_EQ(obj.tid, c.tid) << c.text;
        // everything after the terminator stays zero
        const size_t length = std::strlen(obj.class_name);
        for (size_t i = length; i < sizeof obj.class_name; ++i)
            EXPECT_EQ(obj.class_name[i], '\0');
    }
}

TEST(FLAVOURED(ParseObj), MissingFieldsLeaveMembers)
{
    OBJ obj;
    std::memset(&obj, 0, sizeof obj);
    obj.score = 0.25f;
    obj.tid = 11;
    parse_obj("bus:1:2:3:4", &obj);
    EXPECT_EQ(obj.score, 0.25f);
    EXPECT_EQ(obj.tid, 11);
}

std::string serialize(const char *source, const char *line, size_t size, int *status)
{
    std::vector<char> buffer(size + 16, '\x7f'); // guard bytes past `size`
    std::memset(buffer.data(), 0, size);
    *status = json_serialize_n(source, line, buffer.data(), size);
    for (size_t i = size; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], '\x7f') << "written past the buffer at " << i;
    return std::string(buffer.data());
}

TEST(FLAVOURED(JsonSerialize), BoundedBySize)
{
    const char *line = "1000000:2000,car:0.1:0.2:0.3:0.4:0.5:6,bus:1:1:1:1:1:1";
    int status = 0;
    const std::string whole = serialize("src", line, 4096, &status);
    ASSERT_EQ(status, 1);
    ASSERT_GT(whole.size(), 100u);

    EXPECT_EQ(serialize("src", line, whole.size() + 1, &status), whole);
    EXPECT_EQ(status, 1);
    for (size_t size : {whole.size(), whole.size() - 1, size_t{10}, size_t{1}}) {
        EXPECT_EQ(serialize("src", line, size, &status), "") << size;
        EXPECT_EQ(status, 0) << size;
    }
    char untouched = 'x';
    EXPECT_EQ(json_serialize_n("src", line, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(FLAVOURED(JsonSerialize), LongLinesAgainstTheModuleBuffer)
{
    std::string line = "1567147266164000:53172";
    while (line.size() < 20000)
        line += ",person:0.12345:0.1:0.2:0.3:0.9:" + std::to_string(line.size());
    line.resize(20000);
    std::vector<char> buffer(META_JSON_BUFFER_SIZE, 0);
    const int status = json_serialize("", line.c_str(), buffer.data());
    const size_t length = std::strlen(buffer.data());
    if (status == 1) {
        json_error_t error;
        json_t *parsed = json_loads(buffer.data(), 0, &error);
        ASSERT_NE(parsed, nullptr) << error.text;
        json_decref(parsed);
        EXPECT_LT(length, size_t{META_JSON_BUFFER_SIZE});
    } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(length, 0u);
    }
#ifdef META_FLAVOUR_CONV
    EXPECT_EQ(status, 1);
#endif
}

TEST(FLAVOURED(JsonSerialize), NullAndInvalidUtf8StayValidJson)
{
    const char *sources[] = {nullptr, "rtsp://cam\xff\xfe/1", "ok"};
    const char *lines[] = {nullptr, "1:2,\xc3(\xa0\xa1:1:1:1:1:1:1", "1:2,\xe2\x82:1"};
    for (const char *source : sources) {
        for (const char *line : lines) {
            int status = 0;
            const std::string text = serialize(source, line, 4096, &status);
            ASSERT_EQ(status, 1);
            json_error_t error;
            json_t *parsed = json_loads(text.c_str(), 0, &error);
            ASSERT_NE(parsed, nullptr) << text << ": " << error.text;
            json_t *annotations = json_object_get(json_object_get(parsed, "metadata"), "annotations");
            ASSERT_TRUE(json_is_array(annotations));
            for (size_t i = 0; i < json_array_size(annotations); ++i)
                EXPECT_TRUE(json_is_string(json_object_get(json_array_get(annotations, i), "class")));
            json_decref(parsed);
        }
    }
}

// The document as a jansson tree dumps it (compact, the flavour's real
// precision), from the exported field readers: the writer must give the same
// bytes.
std::string jansson_document(const char *source, const std::string &line)
{
    json_t *document = json_object();
    json_t *metadata = json_object();
    json_t *annotations = json_array();
    gchar *valid_source = g_utf8_make_valid(source, -1);
    json_object_set_new(document, "source", json_string(valid_source));
    g_free(valid_source);
    json_object_set_new(document, "topic", json_string("Analytics/FieldDetector/ObjectDetected"));
    json_object_set_new(metadata, "annotations", annotations);
    json_object_set_new(document, "metadata", metadata);
    meta_timestamp_t timestamp = META_TIMESTAMP_INITIAL;
    int32_t process_time = 0;
    std::vector<std::string> items;
    for (size_t at = 0; !line.empty();) {
        size_t comma = line.find(',', at);
        items.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    for (const std::string &item : items) {
        if (META_IS_TIME_ITEM(timestamp)) {
            parse_time(item.c_str(), &timestamp, &process_time);
#ifdef META_FLAVOUR_YQ
            int64_t seconds = std::min<int64_t>(std::max<int64_t>(timestamp / 1000000, INT32_MIN), INT32_MAX);
            json_object_set_new(document, "timestamp", json_real((double)(int32_t)seconds));
#else
            json_object_set_new(document, "timestamp", json_real((double)timestamp / 1000000.0));
#endif
            json_object_set_new(document, "process_time", json_integer(process_time / 1000));
            continue;
        }
        OBJ obj;
        std::memset(&obj, 0, sizeof obj);
        parse_obj(item.c_str(), &obj);
#ifdef META_FLAVOUR_YQ
        if (std::strcmp(obj.META_OBJ_CLASS, "lp") == 0)
            continue;
#else
        if (obj.META_OBJ_CLASS[0] == '\0')
            continue;
#endif
        json_t *annotation = json_object();
        gchar *valid_class = g_utf8_make_valid(obj.META_OBJ_CLASS, -1);
        json_object_set_new(annotation, "class", json_string(valid_class));
        g_free(valid_class);
        json_object_set_new(annotation, "score", json_real(obj.score));
        json_object_set_new(annotation, "track_id", json_integer(obj.tid));
        json_t *bbox = json_array();
        for (float v : {obj.x0, obj.y0, obj.x1, obj.y1})
            json_array_append_new(bbox, json_real(v));
        json_object_set_new(annotation, "bbox", bbox);
        json_array_append_new(annotations, annotation);
    }
    char *text = json_dumps(document, JSON_COMPACT | JSON_REAL_PRECISION(META_REAL_DIGITS));
    std::string result = text ? text : "";
    free(text);
    json_decref(document);
    return result;
}

TEST(FLAVOURED(JsonSerialize), SameBytesAsAJanssonTree)
{
    const char *sources[] = {"", "rtsp://cam/1", "q\"uote\\back\x01\x1f\t\n\r\b\f/slash\x7f", "bad\xff utf8",
                             "\xe2\x82\xac euro"};
    std::vector<std::string> lines = {
        "",
        ",",
        "1567147266164000:53172",
        "1567147266164000:53172,",
        "1567147266164000:53172,,person",
        "0:5,1000:7,car:1:2:3:4:5:6",
        "-5:3,-7000000:9,car:0.5",
        "99999999999999999999:99999999999,lp:1:1:1:1:1:1,:1:1:1:1:1:1,bus:1e-7:-1e-30:3e38:1e20:0.1:-8",
        "1:2,c\"l\\a\x02ss:1:2",
        "1:2,\xc3(\xa0\xa1:1:1:1:1:1:1",
        "1:2,abcdefghijklmnopqrstuvwxyz0123456789:0.25:0.5",
        "1:2,x:nan:inf:-inf:0x1p3:1e:12abc",
        "1:2, car : 1 : 2 :  : 3:4: 5",
    };
    std::mt19937 rng(46);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 12), tid(-100000, 100000);
    for (int n = 0; n < 200; ++n) {
        std::string line = std::to_string(rng() % 4000000000u) + "123456:" + std::to_string(tid(rng));
        for (int k = 0; k < 4; ++k) {
            char item[200];
            std::snprintf(item, sizeof item, ",obj%d:%.9g:%.9g:%.9g:%.9g:%.9g:%d", k,
                          mantissa(rng) * std::pow(10.0, exponent(rng)), mantissa(rng),
                          mantissa(rng) * 1e6, std::pow(2.0, exponent(rng)), mantissa(rng) / 10, tid(rng));
            line += item;
        }
        lines.push_back(line);
    }
    for (const char *source : sources)
        for (const std::string &line : lines) {
            int status = 0;
            EXPECT_EQ(serialize(source, line.c_str(), 4096, &status), jansson_document(source, line))
                << "line " << line;
            EXPECT_EQ(status, 1);
        }
}

// The real format against printf's own %g with the document's touches, at
// every precision, on random doubles of all magnitudes, on floats, and on
// values that sit exactly halfway between two roundings.
TEST(FLAVOURED(RealText), MatchesPrintf)
{
    auto printf_form = [](double value, int digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        std::string s = text;
        size_t e = s.find('e');
        if (e == std::string::npos) {
            if (s.find('.') == std::string::npos)
                s += ".0";
            return s;
        }
        std::string exponent = s.substr(e + 1);
        std::string sign = exponent[0] == '-' ? "-" : "";
        exponent = exponent.substr(1);
        while (exponent.size() > 1 && exponent[0] == '0')
            exponent.erase(0, 1);
        return s.substr(0, e + 1) + sign + exponent;
    };
    std::mt19937_64 rng(46);
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 0.125, 1e-5, 9.99995e-5, 99999.5, 999995.0,
                                  123456789.0, 1e22, 1e23, 5e-324, 1.7976931348623157e308, 1e-300, 0.1,
                                  1567147266.0, 1567147266.164, 0.000015, 3.4028234663852886e38};
    for (int i = 0; i < 3000; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            values.push_back(d);
        uint32_t fbits = static_cast<uint32_t>(rng());
        float f;
        std::memcpy(&f, &fbits, sizeof f);
        if (std::isfinite(f))
            values.push_back(f);
        values.push_back(std::ldexp(static_cast<double>(rng() % 2000001), -static_cast<int>(rng() % 20)));
        values.push_back(static_cast<float>(static_cast<double>(rng() % 1000000) / 1e6));
    }
    for (double v : values)
        for (int digits : {1, 2, 3, 5, 6, 9, 12, 15, 16, 17}) {
            char out[META_REAL_TEXT];
            size_t n = meta_format_real(v, digits, out);
            ASSERT_EQ(std::string(out, n), printf_form(v, digits)) << "%.17g: " << v << " digits " << digits;
            ASSERT_EQ(std::strlen(out), n);
        }
}

// Object reals read as g_ascii_strtod reads them, turned into a float (non-
// finite and out-of-range values as 0): decimals of every length, point
// position and exponent, and the forms only strtod knows.
TEST(FLAVOURED(ParseObj), RealsReadAsStrtodReadsThem)
{
    std::vector<std::string> texts = {"1e", ".5", "5.", "-0", "+.5e+3", "1.5e-22", "1.5e-23", "9007199254740993",
                                      "9007199254740992", "0x10", " 1", "1e400", "-1e-400", "inf", "nan", ".",
                                      "-", "1.2.3", "00000000000000000000000000001.5", "3.4028235e38", "1e39"};
    std::mt19937 rng(461);
    for (int i = 0; i < 5000; ++i) {
        std::string t = rng() % 3 == 0 ? "-" : "";
        int length = 1 + static_cast<int>(rng() % 20), point = static_cast<int>(rng() % (length + 1));
        for (int k = 0; k < length; ++k) {
            if (k == point)
                t += '.';
            t += static_cast<char>('0' + rng() % 10);
        }
        if (rng() % 2)
            t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
        texts.push_back(t);
    }
    for (const std::string &t : texts)
        for (const char *tail : {"", ":7", ",x"}) {
            std::string item = "c:" + t + tail;
            OBJ obj;
            std::memset(&obj, 0, sizeof obj);
            parse_obj(item.c_str(), &obj);
            double want = g_ascii_strtod(t.c_str(), nullptr);
            float expected = std::isfinite(want) && std::fabs(want) <= FLT_MAX ? static_cast<float>(want) : 0.0f;
            uint32_t got_bits, want_bits;
            std::memcpy(&got_bits, &obj.x0, 4);
            std::memcpy(&want_bits, &expected, 4);
            ASSERT_EQ(got_bits, want_bits) << item;
        }
}

} // namespace
