// C layer of the metadata converter, built once per module flavour: the
// field readers and the bounds of json_serialize_n.
#include <gtest/gtest.h>

#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "meta_json.h"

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

} // namespace
