// Face files: the data record appended to a crop read back by Python's
// struct from the documented layout, the crop still decoding with djpeg,
// image tokens against md5sum and base64, and the record readers' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "bl_memory.h"
#include "group_test_support.h"
#include "iva_group_stor.h"

using grouptest::make_jpeg;
using testsupport::Bytes;
using testsupport::TempDir;

namespace {

// The record points into json and feature, which must outlive it.
iva_group_dq_data record(const char *json, const Bytes &feature)
{
    // Zeroing first leaves the members that aren't set below at 0. The lengths count bytes without
    // the text's terminator, and data_len is their sum: 16 for the text and 6 for the feature make
    // 22 in the first test.
    iva_group_dq_data rec{};
    rec.magic = IVA_GROUP_DQ_HEAD_MAGIC;
    rec.json_len = static_cast<uint32_t>(strlen(json));
    rec.feature_len = static_cast<uint32_t>(feature.size());
    rec.data_len = rec.json_len + rec.feature_len;
    rec.json = const_cast<char *>(json);
    rec.feature = const_cast<uint8_t *>(feature.data());
    return rec;
}

class GroupFile : public ::testing::Test {
protected:
    TempDir dir_{"group_file"};
};

TEST_F(GroupFile, RecordParsesWithPythonStructAndCropDecodes)
{
    Bytes jpeg = make_jpeg(1);
    // The feature includes a 0 and a value above 127, so a copy that stops at a terminator or
    // mixes up signs would show.
    Bytes feature = {1, 2, 3, 250, 0, 7};
    std::string json = "{\"face_id\":\"12\"}";
    iva_group_dq_data rec = record(json.c_str(), feature);
    std::string crop = dir_.file("12.jpg");
    ASSERT_EQ(iva_group_file_copy_mem_and_insert_dq_data(jpeg.data(), uint32_t(jpeg.size()), crop.c_str(), &rec), 0);
    testsupport::write_file(dir_.file("parse.py"), R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
fmt, rec_len, res, end = struct.unpack('<IIII', data[-16:])
head = data[-16 - rec_len:-16]
magic = struct.unpack('<I', head[0:4])[0]
reserved0 = head[4:16]
data_len, json_len, feat_len = struct.unpack('<III', head[16:28])
reserved1 = head[28:64]
body = head[64:]
print(hex(fmt), rec_len, res, hex(end), hex(magic), reserved0 == bytes(12), reserved1 == bytes(36),
      data_len, json_len, feat_len, body[:json_len].decode(), list(body[json_len:json_len + feat_len]),
      len(data) - 16 - rec_len)
)PY");
    // The script reads from the end: the last 16 bytes give the record's length, and the record
    // lies just before them. As it unpacks little-endian fields at fixed offsets, it would notice
    // padding or reordering that the C++ structs share between writer and reader. The length 86 is
    // a head of 64 bytes plus 16 of text and 6 of feature.
    std::string out = testsupport::command_output("/usr/bin/python3 '" + dir_.file("parse.py") + "' '" + crop + "'");
    EXPECT_EQ(out, "0x10000 86 0 0xadef7a98 0x9173ebc1 True True 22 16 6 {\"face_id\":\"12\"} [1, 2, 3, 250, 0, 7] " +
                       std::to_string(jpeg.size()) + "\n");
    // A JPEG decoder stops at the end-of-image marker, so the appended bytes don't disturb it.
    EXPECT_EQ(testsupport::run_command("djpeg '" + crop + "' > '" + dir_.file("out.ppm") + "' 2>/dev/null"), 0);
    EXPECT_EQ(testsupport::read_file(dir_.file("out.ppm")).substr(0, 9), "P6\n32 24\n");
    struct stat st;
    ASSERT_EQ(stat(crop.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    uint32_t real = 0;
    ASSERT_EQ(iva_group_jpeg_get_real_jpeg_size(crop.c_str(), &real), 0);
    // The picture's size is the file's size less the record and the 16 bytes at the end, here 86 +
    // 16.
    EXPECT_EQ(real, jpeg.size());
    uint8_t *mem = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(iva_group_jpeg_read_to_mem_without_dq_data(crop.c_str(), &mem, &len), 0);
    EXPECT_EQ(Bytes(mem, mem + len), jpeg);
    // The reader allocates the buffer and the caller has to release it with bl_free.
    bl_free(mem);
}

TEST_F(GroupFile, RecordsRoundTripIncludingEmptyParts)
{
    struct Case {
        std::string json;
        Bytes feature;
        bool from_file;
    };
    // Text and feature are each empty in turn and then together, and both writers are used.
    const Case cases[] = {{"{}", {9, 8, 7}, false}, {"", {1}, false}, {"{\"a\":1}", {}, true}, {"", {}, true}};
    Bytes jpeg = make_jpeg(2);
    std::string source = dir_.file("source.jpg");
    testsupport::write_bytes(source, jpeg);
    int index = 0;
    for (const Case &c : cases) {
        std::string path = dir_.file("case" + std::to_string(index++) + ".jpg");
        iva_group_dq_data rec = record(c.json.c_str(), c.feature);
        ASSERT_EQ(c.from_file ? iva_group_file_copy_and_insert_dq_data(source.c_str(), path.c_str(), &rec)
                              : iva_group_file_copy_mem_and_insert_dq_data(jpeg.data(), uint32_t(jpeg.size()),
                                                                           path.c_str(), &rec),
                  0);
        uint32_t size = 0;
        ASSERT_EQ(iva_group_file_get_dq_data_size(path.c_str(), &size), 0);
        // The fixed part is 80 bytes, 64 of head and 16 at the end. The first case, with 2 bytes
        // of text and 3 of feature, gives 85.
        EXPECT_EQ(size, 80 + c.json.size() + c.feature.size());
        iva_group_dq_data *back = nullptr;
        ASSERT_EQ(iva_group_file_get_dq_data(path.c_str(), &back), 0);
        EXPECT_EQ(std::string(back->json), c.json) << "terminated text";
        EXPECT_EQ(Bytes(back->feature, back->feature + back->feature_len), c.feature);
        // This single call releases the record, so its text and feature are compared before it.
        bl_free(back);
        if (!c.feature.empty()) {
            Bytes buf(c.feature.size());
            uint32_t len = 0;
            if (buf.size() > 1) {
                // A buffer one byte too small is refused, not filled with a shortened feature. For
                // a feature of one byte that buffer would be empty, so the case is left out.
                EXPECT_EQ(iva_group_file_get_feature(path.c_str(), buf.data(), uint32_t(buf.size() - 1), &len), -1);
            }
            ASSERT_EQ(iva_group_file_get_feature(path.c_str(), buf.data(), uint32_t(buf.size()), &len), 0);
            EXPECT_EQ(buf, c.feature);
        }
    }
}

TEST_F(GroupFile, ReadersRefuseFilesWithoutARecord)
{
    Bytes jpeg = make_jpeg(3);
    Bytes with_record;
    {
        Bytes feature = {1, 2};
        iva_group_dq_data rec = record("{}", feature);
        std::string path = dir_.file("good.jpg");
        iva_group_file_copy_mem_and_insert_dq_data(jpeg.data(), uint32_t(jpeg.size()), path.c_str(), &rec);
        with_record = testsupport::read_bytes(path);
    }
    Bytes bad_head = with_record;
    // The record starts where the picture ends, so this byte is the first of its magic.
    testsupport::flip_byte(bad_head, jpeg.size());
    Bytes huge_len = with_record;
    // The record's length is the second field of the last 16 bytes. Setting its highest byte turns
    // 68 into 0x7F000044, far beyond the file's size.
    huge_len[with_record.size() - 12 + 3] = 0x7F;
    Bytes huge_json = with_record;
    // The text's length is at offset 20 of the head, and its top byte is set in the same way. The
    // record as a whole still fits the file, so only a check of the inner length can notice.
    huge_json[jpeg.size() + 20 + 3] = 0x7F;
    const std::pair<const char *, Bytes> cases[] = {
        {"plain jpeg", jpeg}, {"short", {0xFF, 0xD8}}, {"empty", {}}, {"bad header magic", bad_head},
        {"record longer than file", huge_len}, {"json longer than record", huge_json},
    };
    for (const auto &c : cases) {
        std::string path = dir_.file("bad.jpg");
        testsupport::write_bytes(path, c.second);
        uint8_t buf[64];
        uint32_t len = 0, size = 0;
        iva_group_dq_data *rec = nullptr;
        EXPECT_EQ(iva_group_file_get_feature(path.c_str(), buf, sizeof(buf), &len), -1) << c.first;
        EXPECT_EQ(iva_group_file_get_dq_data(path.c_str(), &rec), -1) << c.first;
        EXPECT_EQ(rec, nullptr);
        // In these two cases the last 16 bytes are intact and only the head is wrong. What the
        // size query answers then is left open here.
        if (std::string(c.first) != "bad header magic" && std::string(c.first) != "json longer than record") {
            EXPECT_EQ(iva_group_jpeg_get_real_jpeg_size(path.c_str(), &size), -1) << c.first;
        }
    }
    // A record alone (picture length 0) has no picture part.
    Bytes five = {5};
    iva_group_dq_data rec = record("{}", five);
    std::string alone = dir_.file("alone.jpg");
    ASSERT_EQ(iva_group_file_copy_mem_and_insert_dq_data(nullptr, 0, alone.c_str(), &rec), 0);
    // The 83 bytes are 64 of head, 2 of text, 1 of feature and 16 at the end.
    EXPECT_EQ(testsupport::read_bytes(alone).size(), 83u);
    uint32_t size = 0;
    EXPECT_EQ(iva_group_jpeg_get_real_jpeg_size(alone.c_str(), &size), -1);
}

TEST_F(GroupFile, WritersLeaveNoTargetOnFailure)
{
    Bytes one = {1};
    iva_group_dq_data rec = record("{}", one);
    std::string target = dir_.file("missing-folder/out.jpg");
    Bytes jpeg = make_jpeg(4);
    EXPECT_EQ(iva_group_file_copy_mem_and_insert_dq_data(jpeg.data(), uint32_t(jpeg.size()), target.c_str(), &rec), -1);
    EXPECT_EQ(iva_group_file_copy_and_insert_dq_data(dir_.file("nope.jpg").c_str(), dir_.file("x.jpg").c_str(), &rec),
              -1);
    struct stat st;
    // The source can't be read, and no empty or partial target may remain from the attempt.
    EXPECT_NE(stat(dir_.file("x.jpg").c_str(), &st), 0);
    // Reading a short file leaves the rest of the buffer alone.
    testsupport::write_file(dir_.file("short"), "abc");
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    // Fewer bytes than asked for is a success, and no terminator is added after them.
    ASSERT_EQ(iva_group_file_read_to_mem(dir_.file("short").c_str(), reinterpret_cast<uint8_t *>(buf), 8), 0);
    EXPECT_EQ(std::string(buf, 8), "abczzzzz");
}

TEST_F(GroupFile, ImageTokenEqualsMd5Base64UrlSafe)
{
    for (int seed = 0; seed < 8; seed++) {
        Bytes jpeg = make_jpeg(seed);
        std::string path = dir_.file("p.jpg");
        testsupport::write_bytes(path, jpeg);
        std::string hex = testsupport::command_output("md5sum '" + path + "' | cut -c1-32");
        // The hex digits are turned into upper case because basenc accepts no others. The 16 bytes
        // of the digest become 24 characters ending in "==", and the last step swaps the two
        // characters that don't suit file names and URLs.
        std::string expect = testsupport::command_output("printf '%s' " + hex.substr(0, 32) +
                                                         " | tr a-f A-F | basenc --base16 -d | base64 | tr '+/' '-_'");
        char token[32], by_path[32];
        ASSERT_EQ(iva_group_stor_make_image_token(jpeg.data(), uint32_t(jpeg.size()), token, sizeof(token)), 0);
        ASSERT_EQ(iva_group_stor_make_image_token_by_path(path.c_str(), by_path, sizeof(by_path)), 0);
        EXPECT_EQ(std::string(token) + "\n", expect);
        EXPECT_STREQ(token, by_path);
        EXPECT_EQ(iva_group_token_valid(token), 1);
    }
    char face_a[25], face_b[25];
    ASSERT_EQ(iva_group_stor_make_face_token(face_a, sizeof(face_a)), 0);
    ASSERT_EQ(iva_group_stor_make_face_token(face_b, sizeof(face_b)), 0);
    EXPECT_STRNE(face_a, face_b);
    EXPECT_EQ(iva_group_token_valid(face_a), 1);
    // A token needs 25 bytes with its terminator, so a buffer of 24 is refused.
    EXPECT_EQ(iva_group_stor_make_face_token(face_a, 24), -1);
    // The first and fourth texts have the right length and ending and fail only for their
    // characters. The others have the wrong length.
    const char *invalid[] = {"../../../../etc/passwd==", "abc", "AAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAA/A==",
                             "AAAAAAAAAAAAAAAAAAAAAA===", ""};
    for (const char *text : invalid)
        EXPECT_EQ(iva_group_token_valid(text), 0) << text;
}

} // namespace
