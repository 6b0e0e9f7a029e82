// Timing logs: CSV files read back with Python's csv module (header once,
// one row per call, as many fields as the header), the channel and engine
// checks, the zero-divisor rates, and the used-memory reader on a fixture.
#include "dqvl1_detect.h"
#include "dqvl1_timing.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "hi3559_capture.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Rows of a CSV file as Python's csv module reads them: "fields|fields|...".
std::string python_rows(const std::string &path) {
    // The script uses only single quotes because the shell command wraps it in double quotes.
    // Opening with newline='' hands the line ends to the csv module untouched, so a "\r\n" end
    // counts as one row end.
    const std::string script = "import csv,sys\n"
                               "rows=list(csv.reader(open(sys.argv[1],newline='')))\n"
                               "print('|'.join(str(len(r)) for r in rows))\n"
                               "print(rows[0][0] if rows else '')\n";
    return testsupport::command_output("python3 -c \"" + script + "\" " + path);
}

// Each case gets a started library and its own temporary folder. A case that needs a handle stores
// it in handle_, and TearDown gives it back.
class Timing : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        DQVL1_SDK_PARAM_ST p{0, 1, 0, 1};
        ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    }
    void TearDown() override {
        // The handle goes back first, since dqvl1_deinit_sdk returns -1 while a handle is still
        // taken.
        if (handle_ != nullptr)
            dqvl1_release_handle(handle_);
        EXPECT_EQ(dqvl1_deinit_sdk(), 0);
    }
    // Declared before model_, whose initialiser calls dir_.file(); members are initialised in
    // declaration order.
    testsupport::TempDir dir_{"dqvl1_timing"};
    std::string model_ = dir_.file("feature.model");
    DQVL1_HANDLE_INFO *handle_ = nullptr;
};

TEST_F(Timing, CsvFilesParse) {
    DQVL1_DETECT_CFG_ST c{};
    c.min_face = 20;
    c.roll_th = c.pitch_th = c.yaw_th = 90;
    c.blur_th = 1;
    c.model_path = model_.c_str();
    int32_t mode = 2;
    ASSERT_EQ(dqvl1_init_handle(&mode, &c, &handle_), 0);
    const int32_t ch = static_cast<int32_t>(handle_->capture_key);
    // Nothing submitted yet: both rates have a zero divisor and read 0.
    const std::string still = dir_.file("still.csv");
    // This first call leaves the header and one row, so lines[1] below is the row written before
    // any picture was put.
    ASSERT_EQ(dqvl1_write_staticface_csv(still.c_str(), ch, 1), 0);
    // NV21 takes 1.5 bytes a pixel: 1024 * 576 * 3 / 2 = 884736 bytes, all set to 80.
    std::vector<uint8_t> pixels(1024 * 576 * 3 / 2, 80);
    DQVL1_FRAME_ST f{};
    f.addr_type = 1;
    // The frame carries the address as an integer, so pixels has to outlive the detect calls
    // below.
    f.u.data = reinterpret_cast<uint64_t>(pixels.data());
    f.width = 1024;
    f.height = 576;
    f.image_type = DQVL1_IMAGE_NV21;
    // One row per picture, with ids 50, 51 and 52. With the header and the row for id 1 the file
    // ends at five lines.
    for (int i = 0; i < 3; ++i) {
        DQVL1_DETECT_RESULT_ST *r = nullptr;
        f.frame_id = 50 + i;
        ASSERT_EQ(dqvl1_detect_face(handle_, &f, &r), 0);
        dqvl1_delete(r);
        ASSERT_EQ(dqvl1_write_staticface_csv(still.c_str(), ch, 50 + i), 0);
    }
    // The lambdas capture nothing, so they convert to plain function pointers and bring writers
    // with different parameter lists to one signature.
    struct File {
        std::string name;
        int (*write)(const char *, int32_t, int32_t);
        int fields;
        const char *first;
    } files[] = {
        {"put.csv", [](const char *p, int32_t c, int32_t id) { return dqvl1_write_put_csv(p, c, id, 25); }, 7,
         "frame_id"},
        {"feed.csv", [](const char *p, int32_t c, int32_t id) { return dqvl1_write_feed_csv(p, c, id, 2, 25); }, 9,
         "frame_id"},
        {"wait.csv", [](const char *p, int32_t c, int32_t id) { return dqvl1_write_wait_csv(p, c, id, 2, 25); }, 8,
         "frame_id"},
    };
    for (const File &file : files) {
        const std::string path = dir_.file(file.name);
        EXPECT_EQ(file.write(path.c_str(), ch, 1), 0) << file.name;
        EXPECT_EQ(file.write(path.c_str(), ch, 2), 0) << file.name;
        const std::string n = std::to_string(file.fields);
        // The header and two calls make three rows, so put.csv reads back as "7|7|7" and then
        // "frame_id".
        EXPECT_EQ(python_rows(path), n + "|" + n + "|" + n + "\n" + file.first + "\n") << file.name;
        // Out-of-range channels write nothing.
        EXPECT_EQ(file.write(path.c_str(), -1, 3), -1) << file.name;
        EXPECT_EQ(file.write(path.c_str(), 100000, 3), -1) << file.name;
        EXPECT_EQ(python_rows(path), n + "|" + n + "|" + n + "\n" + file.first + "\n") << file.name;
    }
    EXPECT_EQ(python_rows(still), "10|10|10|10|10\nframe_id\n");
    std::vector<std::string> lines = testsupport::split_lines(testsupport::read_file(still));
    ASSERT_EQ(lines.size(), 5u);
    // The row is the frame id 1 and nine zeros. It ends in a space and "\r", which stays because
    // the lines are split at "\n".
    EXPECT_EQ(lines[1], "1,0,0,0,0,0,0,0,0,0 \r");  // the zero divisors
    // Counts of the last line: three pictures put, taken by the still
    // thread and taken by the API.
    std::vector<long> v;
    // Without a further comma, find gives npos: substr then runs to the end of the line, and at is
    // set to the line's size, which ends the loop. stol stops at the first non-digit, so the space
    // and "\r" after the last field do no harm.
    for (size_t at = 0; at < lines[4].size();) {
        size_t comma = lines[4].find(',', at);
        v.push_back(std::stol(lines[4].substr(at, comma - at)));
        at = comma == std::string::npos ? lines[4].size() : comma + 1;
    }
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[0], 52);
    EXPECT_EQ(v[2], 3);  // putframe_count
    EXPECT_EQ(v[6], 3);  // waitframe_count
    EXPECT_GE(v[8], 3);  // waitall_count (over every handle of the process)
    // The header-only file: the header once.
    const std::string feat = dir_.file("feature.csv");
    // The second call finds the header in place and adds nothing, so a single row of five fields
    // is read back.
    EXPECT_EQ(dqvl1_write_feature_csv_file(feat.c_str(), 0, 0), 0);
    EXPECT_EQ(dqvl1_write_feature_csv_file(feat.c_str(), 0, 0), 0);
    EXPECT_EQ(python_rows(feat), "5\nframe_id\n");
    for (auto *w : {dqvl1_write_csv_file_test, dqvl1_write_csv_file_init_mem})
        EXPECT_EQ(w(dir_.file("empty.csv").c_str(), 0, 0), 0);
    EXPECT_EQ(dqvl1_write_csv_end_file(dir_.file("empty.csv").c_str()), 0);
    EXPECT_EQ(testsupport::read_file(dir_.file("empty.csv")), "");
    // The folder "no" is never created, so the file cannot be opened and the writer returns -1.
    EXPECT_EQ(dqvl1_write_csv_end_file(dir_.file("no/dir.csv").c_str()), -1);
    EXPECT_EQ(dqvl1_write_put_csv(dir_.file("no/dir.csv").c_str(), ch, 1, 25), -1);
}

TEST_F(Timing, EngineStoppedAndUsedMemory) {
    ASSERT_EQ(dqvl1_deinit_sdk(), 0);
    EXPECT_EQ(dqvl1_write_put_csv(dir_.file("put.csv").c_str(), 0, 1, 25), -1);
    // The refused call must not leave even an empty file behind.
    EXPECT_NE(access(dir_.file("put.csv").c_str(), F_OK), 0);
    DQVL1_SDK_PARAM_ST p{0, 1, 0, 1};
    ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    const std::string info = dir_.file("meminfo");
    // SwapCached contains the name Cached and follows it: a reader matching by substring could
    // take its 0 and give 880 instead of 1000 - 100 - 20 - 300 = 580.
    testsupport::write_file(info, "MemTotal:  1000 kB\nMemFree:  100 kB\nMemAvailable: 500 kB\nBuffers:  20 kB\n"
                                  "Cached:  300 kB\nSwapCached: 0 kB\n");
    // The global holds a bare pointer into a local string, so it is put back before info and
    // missing go out of scope. The checks in between are EXPECT, which lets a failing one still
    // reach that line.
    const char *saved = g_dqvl1_meminfo_path;
    g_dqvl1_meminfo_path = info.c_str();
    EXPECT_EQ(dqvl1_get_used_mem(), 1000 - 100 - 20 - 300);
    const std::string missing = dir_.file("none");
    g_dqvl1_meminfo_path = missing.c_str();
    EXPECT_EQ(dqvl1_get_used_mem(), 0);
    g_dqvl1_meminfo_path = saved;
    EXPECT_GT(dqvl1_get_used_mem(), 0);
}

}  // namespace
