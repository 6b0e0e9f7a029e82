// Version records: the fixed record, and model versions by file digest,
// checked against the digest the md5sum tool computes for the same files.
#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "models/version_info.h"
#include "facesdk_version.h"
#include "testsupport/testsupport.h"

namespace {

// Two calls must give the same address as well as the same contents, so a caller may keep the
// pointer from one call and compare it with a later one.
TEST(SdkVersionInfo, FixedRecordAndStableAddress) {
    DaxFaceVersionInfo *first = nullptr, *second = nullptr;
    get_sdk_version_info(&first);
    get_sdk_version_info(&second);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    get_sdk_version_info(nullptr);  // does nothing

    // The rows stand in slot order, because the loop below also uses the row index to work out
    // where each slot must lie.
    const struct {
        size_t offset;
        const char *text;
    } slots[] = {
        {offsetof(DaxFaceVersionInfo, sdk_version), "v1.0.0"},
        {offsetof(DaxFaceVersionInfo, spare1), ""},
        {offsetof(DaxFaceVersionInfo, detect_version), "detect_v1.0.1"},
        {offsetof(DaxFaceVersionInfo, detect_version2), "detect_v1.0.2"},
        {offsetof(DaxFaceVersionInfo, pose_blur_version), "pose_blur_v1.0.1"},
        {offsetof(DaxFaceVersionInfo, postfilter_version), "postfilter_v1.0.0"},
        {offsetof(DaxFaceVersionInfo, fine_landmark_version), "fine_landmark_v1.0.0"},
        {offsetof(DaxFaceVersionInfo, liveness_version), "liveness_v1.0.0"},
        {offsetof(DaxFaceVersionInfo, spare8), ""},
        {offsetof(DaxFaceVersionInfo, feature_stn_version), "feature_stn_v1.0.0"},
        {offsetof(DaxFaceVersionInfo, spare10), ""},
        {offsetof(DaxFaceVersionInfo, feature_stn_version2), "feature_stn_v1.0.1"},
        {offsetof(DaxFaceVersionInfo, face_attr_version), "face_attr_v1.0.0"},
    };
    // The size check rules out a further member or padding, so a new slot needs a new row here and
    // a new count in the loop.
    static_assert(sizeof(DaxFaceVersionInfo) == 13 * sizeof(char *), "thirteen string slots");
    for (size_t i = 0; i < 13; ++i) {
        // With 8-byte pointers slot 2 must start at byte 16, so swapping two members fails here
        // even if their texts move with them.
        EXPECT_EQ(slots[i].offset, i * sizeof(char *));
        const char *text = *reinterpret_cast<const char *const *>(reinterpret_cast<const char *>(first) +
                                                                    slots[i].offset);
        // Spare slots must hold an empty string, not null.
        ASSERT_NE(text, nullptr) << i;
        EXPECT_STREQ(text, slots[i].text) << i;
    }
}

class ModelVersion : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("facesdk_version");
        dir_ = tmp_->path();
    }
    void TearDown() override { tmp_.reset(); }
    // The same size and seed give the same bytes on each run, since every byte is the low 8 bits
    // of one draw from the seeded generator.
    std::string write_file(const std::string &name, size_t size, unsigned seed) {
        std::mt19937 rng(seed);
        std::string bytes(size, '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the bytes have been
        // written out before a caller hashes the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // What md5sum prints for the file.
    static std::string md5sum_tool(const std::string &path) {
        const std::string cmd = "md5sum '" + path + "'";
        FILE *pipe = popen(cmd.c_str(), "r");
        if (pipe == nullptr)
            return "";
        char line[256] = {};
        // md5sum reports errors on stderr, so a file it cannot read leaves the pipe empty and the
        // result is "".
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        pclose(pipe);
        // The output line starts with the 32 hex digits and goes on with the file name, which is
        // cut off here.
        return got ? std::string(line, 32) : "";
    }
    std::unique_ptr<testsupport::TempDir> tmp_;
    std::string dir_;
};

// MD5 appends one marker byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while 56
// bytes spill into a second.
TEST_F(ModelVersion, DigestAgreesWithMd5sum) {
    // Sizes around the 64-byte block and its 56-byte padding limit.
    const size_t sizes[] = {1, 55, 56, 63, 64, 65, 1000, 1 << 20};
    unsigned seed = 1;
    for (size_t size : sizes) {
        const std::string path = write_file("model_" + std::to_string(size), size, seed++);
        const std::string expected = md5sum_tool(path);
        // Stopping here keeps a missing tool from showing up as a wrong digest.
        ASSERT_EQ(expected.size(), 32u) << "md5sum not available";
        EXPECT_EQ(VersionInfo::file_digest(path.c_str()), expected) << size;
        // Unknown content: "".
        EXPECT_STREQ(get_wk_model_version(path.c_str()), "") << size;
    }
}

TEST_F(ModelVersion, KnownDigestsNameTheirVersion) {
    VersionInfo *info = VersionInfo::instance();
    EXPECT_EQ(info->m_version_map.at("ca002853a31fbed1a7d698a6c0df12d3"), "feature_v1.0.0");
    EXPECT_EQ(info->m_version_map.at("5bb0ebc88f29ae101a57207e1cc8fbee"), "feature_v1.0.1");
    // A model file registered under the digest md5sum computes for it is
    // found by content, whatever its name.
    const std::string path = write_file("feature.bin", 4096, 77);
    {
        // The mutex guards the map and is released at the closing brace, so the lookup below does
        // not run while this thread still holds it.
        std::lock_guard<std::mutex> lock(VersionInfo::m_mutex);
        info->m_version_map[md5sum_tool(path)] = "feature_test";
    }
    EXPECT_STREQ(get_wk_model_version(path.c_str()), "feature_test");
    const std::string copy = dir_ + "/renamed.wk";
    ASSERT_EQ(std::rename(path.c_str(), copy.c_str()), 0);
    EXPECT_STREQ(get_wk_model_version(copy.c_str()), "feature_test");
    {
        // The instance is shared by the whole process, so the test entry is taken out again. The
        // renamed file still has the same digest and therefore the same key.
        std::lock_guard<std::mutex> lock(VersionInfo::m_mutex);
        info->m_version_map.erase(md5sum_tool(copy));
    }
}

TEST_F(ModelVersion, UnusableFilesGiveEmpty) {
    const std::string empty = dir_ + "/empty.wk";
    std::ofstream(empty).close();
    const std::string unreadable = write_file("unreadable.wk", 100, 3);
    // A process running as root can still read the file, but its random content is not registered,
    // so "" is expected either way.
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const std::string cases[] = {dir_ + "/missing.wk", empty, dir_, unreadable};
    for (const std::string &path : cases) {
        const char *v = get_wk_model_version(path.c_str());
        ASSERT_NE(v, nullptr) << path;
        EXPECT_STREQ(v, "") << path;
    }
    EXPECT_STREQ(get_wk_model_version(nullptr), "");
}

TEST_F(ModelVersion, ConcurrentLookupsAndRecreation) {
    const std::string path = write_file("model", 5000, 9);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Content that is not registered must give "" in all 200 lookups. The threads borrow
            // path by reference, so they must be joined before it goes out of scope.
            for (int i = 0; i < 50; ++i)
                EXPECT_STREQ(get_wk_model_version(path.c_str()), "");
        });
    for (auto &t : threads)
        t.join();
    // Destruction comes after the joins, so no lookup is running. The record is then fetched anew,
    // which shows that the getter works again after the instance is gone.
    VersionInfo::DestoryInstance();
    VersionInfo::DestoryInstance();  // nothing left to destroy
    DaxFaceVersionInfo *info = nullptr;
    get_sdk_version_info(&info);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->sdk_version, "v1.0.0");
}

}  // namespace
