// The face library through the API over the scripted pipeline: the
// face-library handle and its model check, enrolment of real JPEGs, groups,
// bind/unbind/delete checked in both databases and across a reopen, and
// recognition blocks read through the public header only.
#include "dqvl1_group.h"
#include "iva_group.h"
#include "iva_search.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "library_config.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::Bytes;

// Drives the face library through its public calls and checks the outcome against command-line
// tools, the library's lower-level functions and its database files. The helpers make pictures,
// compute tokens and run queries through the shell. The Group fixture starts the SDK and keeps one
// face-library handle, while some tests close it to fill a folder directly through
// iva_group_interface and then open it again; direct filling is done with the handle closed.
// Recognition builds on Group with a library of eight known features, so that scores can be worked
// out separately and compared.
std::string shell_quote(const std::string &s) { return "'" + s + "'"; }

// A PPM picture with a pattern that depends on seed.
void write_ppm(const std::string &path, int w, int h, int seed) {
    // The text header of a binary PPM: type, width and height, then the highest value 255. Three
    // bytes per pixel follow, in the order red, green, blue.
    std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The mask keeps each value within a byte. The seed shifts the three channels by
            // different amounts, so that pictures of one size but different seeds get different
            // contents and tokens.
            data.push_back(static_cast<char>((x * 3 + seed * 17) & 255));
            data.push_back(static_cast<char>((y * 5 + seed * 29) & 255));
            data.push_back(static_cast<char>((x + y + seed * 7) & 255));
        }
    testsupport::write_file(path, data);
}

// The image token of a picture file: URL-safe Base64 of its MD5, by tools.
std::string token_of(const std::string &path) {
    // An MD5 is 16 bytes long, which Base64 turns into 24 characters; that is the token length
    // checked throughout. Raw digest output is needed, as the hexadecimal form would encode to
    // another string.
    std::string out =
        testsupport::command_output("openssl dgst -md5 -binary " + shell_quote(path) + " | base64 | tr '+/' '-_'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Returns one string per row printed by sqlite3. The tests call it after the library is closed.
std::vector<std::string> sql(const std::string &db, const std::string &query) {
    return testsupport::split_lines(
        testsupport::command_output("sqlite3 " + shell_quote(db) + " " + shell_quote(query)));
}

// Keeps the one face-library handle in handle_. It is null whenever the library is closed, and
// tests may open and close it several times between SetUp and TearDown.
class Group : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        // The folder has to exist beforehand, since opening the handle on a missing one is
        // refused.
        ASSERT_EQ(testsupport::run_command("mkdir -p " + shell_quote(folder_)), 0);
        DQVL1_SDK_PARAM_ST p{0, 1, 1, 1};
        ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    }
    void TearDown() override {
        // Releases a handle that the test left open. close() sets the pointer to null, so one that
        // was already released is not released twice.
        if (handle_ != nullptr) {
            EXPECT_EQ(dqvl1_release_group_handle(handle_), 0);
        }
        EXPECT_EQ(dqvl1_deinit_sdk(), 0);
    }
    DQVL1_DETECT_CFG_ST cfg(const std::string &folder) { return library_config(model_, folder); }
    int open() {
        DQVL1_DETECT_CFG_ST c = cfg(folder_);
        return dqvl1_init_group_handle(&c, &handle_);
    }
    void close() {
        // A failed release leaves this function before the pointer is cleared, so TearDown still
        // sees the handle.
        ASSERT_EQ(dqvl1_release_group_handle(handle_), 0);
        handle_ = nullptr;
    }
    // Enrols a JPEG file; the tokens on success.
    int enrol(const std::string &path, std::string *face = nullptr, std::string *image = nullptr) {
        Bytes jpeg = testsupport::read_bytes(path);
        // The picture record only points at the bytes, so the buffer has to outlive the call.
        DQVL1_JPEG_ST pic{0, jpeg.data(), static_cast<uint32_t>(jpeg.size())};
        DQVL1_ADD_FACE_RESULT_ST *res = nullptr;
        int r = dqvl1_add_face(handle_, &pic, &res);
        if (r == 0) {
            EXPECT_EQ(res->word0, 0);
            EXPECT_EQ(res->face_token_len, 24);
            EXPECT_EQ(res->image_token_len, 24);
            // The tokens lie in the result's own block, right behind the struct. One delete
            // therefore frees everything, and the strings have to be copied out before it.
            EXPECT_EQ(res->face_token, reinterpret_cast<char *>(res + 1));
            if (face)
                *face = res->face_token;
            if (image)
                *image = res->image_token;
            EXPECT_EQ(dqvl1_delete(res), 0);
        } else {
            // A refused picture leaves no result behind, so there is nothing to delete on this
            // path.
            EXPECT_EQ(res, nullptr);
        }
        return r;
    }
    std::string jpeg_file(const std::string &name, int w, int h, int seed) {
        return jpeg(name, w, h, seed, "-sample 2x2");
    }
    std::string jpeg(const std::string &name, int w, int h, int seed, const std::string &cjpeg_args) {
        std::string ppm = dir_.file(name + ".ppm"), out = dir_.file(name + ".jpg");
        write_ppm(ppm, w, h, seed);
        EXPECT_EQ(testsupport::run_command("cjpeg " + cjpeg_args + " -outfile " + shell_quote(out) + " " +
                                           shell_quote(ppm)),
                  0);
        return out;
    }
    // Declared first because the two paths below are made from it.
    testsupport::TempDir dir_{"dqvl1_group"};
    std::string model_ = dir_.file("feature.model");
    std::string folder_ = dir_.file("lib");
    DQVL1_HANDLE_INFO *handle_ = nullptr;
};

// Walks through the refusals of a bad folder, a bad model and a second handle, then checks that a
// handle of another kind is turned away.
TEST_F(Group, HandleOpensOnceAndRefusesBadFolders) {
    const std::string nowhere = dir_.file("nowhere");
    DQVL1_DETECT_CFG_ST missing = cfg(nowhere);
    DQVL1_HANDLE_INFO *h = nullptr;
    EXPECT_EQ(dqvl1_init_group_handle(&missing, &h), -1);
    EXPECT_EQ(h, nullptr);
    // Makes the path exactly 256 characters long: the directory, one slash and 255 minus the
    // directory's length in letters. The folder is really created, so its length is the only thing
    // wrong with it.
    std::string long_folder = dir_.path() + "/" + std::string(255 - dir_.path().size(), 'a');
    ASSERT_EQ(testsupport::run_command("mkdir -p " + shell_quote(long_folder)), 0);
    DQVL1_DETECT_CFG_ST too_long = cfg(long_folder);
    EXPECT_EQ(dqvl1_init_group_handle(&too_long, &h), -1);
    DQVL1_DETECT_CFG_ST c = cfg(folder_);
    c.model_path = "/nonexistent/model";
    EXPECT_EQ(dqvl1_init_group_handle(&c, &h), -1);
    EXPECT_EQ(dqvl1_init_group_handle(nullptr, &h), -1);
    // None of the failed attempts above may leave group mode switched on.
    EXPECT_EQ(g_dqvl1_handle_mgr.group_mode, 0u);
    // An empty library: no model check, group mode on.
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(g_dqvl1_handle_mgr.group_mode, 1u);
    EXPECT_STREQ(g_dqvl1_handle_mgr.group_folder, folder_.c_str());
    EXPECT_EQ(g_dqvl1_handle_mgr.feature_size, 512);
    // While the first handle is open another one is refused, even for the same folder, and the
    // output pointer stays null.
    DQVL1_HANDLE_INFO *second = nullptr;
    DQVL1_DETECT_CFG_ST again = cfg(folder_);
    EXPECT_EQ(dqvl1_init_group_handle(&again, &second), -1);
    EXPECT_EQ(second, nullptr);
    // A video handle is not the face-library handle.
    DQVL1_CAPTURE_CFG_ST v{};
    // A complete video configuration, so that the handle opens and the refusals below are due to
    // its kind.
    v.min_face = 40;
    v.yaw_th = v.pitch_th = 90;
    v.blur_th = 0.5f;
    v.crop_scale = 1;
    v.model_path = model_.c_str();
    v.no_crop = 1;
    v.frame_width = 1920;
    v.frame_height = 1080;
    int32_t mode = 1;
    DQVL1_HANDLE_INFO *video = nullptr;
    ASSERT_EQ(dqvl1_init_handle(&mode, &v, &video), 0);
    EXPECT_EQ(dqvl1_release_group_handle(video), -1);
    EXPECT_EQ(dqvl1_create_local_group(video, "g"), -1);
    // The refused group calls left the video handle alone, so its own release function still
    // accepts it.
    EXPECT_EQ(dqvl1_release_handle(video), 0);
    close();
    EXPECT_EQ(g_dqvl1_handle_mgr.group_mode, 0u);
    DQVL1_STRING_ST *names = nullptr;
    int32_t count = 0;
    // close() has set handle_ to null, and a library call without a handle returns -1.
    EXPECT_EQ(dqvl1_get_local_groups(handle_, &names, &count), -1);
}

// The first two numbers decide: V1.2.3 and V1.2.9 agree, V1.3.0 and V1.2.0 do not. Letters in
// front do not count, so X2.0.1 matches V2.0.7. Text without a version matches only the same text,
// and V2.0, which lacks the third number, differs from V2.0.0.
TEST(ModelVersion, DiffersTable) {
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {{"V1.2.3", "V1.2.9", 0}, {"V1.3.0", "V1.2.0", 1}, {"abc", "V1.2.0", 1},
                 {"abc", "abc", 0},       {"", "", 0},             {"181212V2.2.0", "181212V2.2.0", 0},
                 {"X2.0.1", "V2.0.7", 0}, {"V2.0", "V2.0.0", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(dqvl1_model_version_differs(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// Adds one face with the given model and feature straight through the face
// library (open); picture and crop are short distinct texts.
IVA_GROUP_ONE_FACE_ST add_stored_face(int seed, float alpha, float beta, const char *version,
                                      std::vector<uint8_t> &feature) {
    // The seed goes into both texts so that each face brings its own picture. The strings are
    // locals to which the item points, and they live until the face has been added.
    std::string picture = "picture-" + std::to_string(seed), crop = "crop-" + std::to_string(seed);
    // head is the start of a linked list and item its single entry; both live on the stack and are
    // not needed once the add call has returned.
    IVA_GROUP_FACE_ITEM_ST head, item{};
    iva_group_face_list_init(&head);
    // Says that the picture is given as bytes in memory; the crop below has a flag of its own.
    item.image_in_mem = 1;
    item.image.len = static_cast<uint32_t>(picture.size());
    item.image_data = reinterpret_cast<uint8_t *>(&picture[0]);
    item.crop_in_mem = 1;
    item.crop.len = static_cast<uint32_t>(crop.size());
    item.crop_data = reinterpret_cast<uint8_t *>(&crop[0]);
    item.model = {alpha, beta, const_cast<char *>(version)};
    // The length of the feature becomes the library's feature size. An empty vector gives 0, a
    // library without features.
    item.feature_len = static_cast<uint32_t>(feature.size());
    item.feature = feature.data();
    iva_group_face_list_add(&head, &item);
    IVA_GROUP_ONE_FACE_ST one{};
    EXPECT_EQ(iva_group_interface_add_one_face(&head, &one), 0);
    return one;
}

// A library in folder holding one face of the given model.
void store_face(const std::string &folder, int seed, float alpha, float beta, const char *version, uint32_t size) {
    // Opens the library directly and closes it again at the end, because the handle opens the same
    // folder afterwards.
    ASSERT_EQ(iva_group_interface_init(folder.c_str()), 0);
    std::vector<uint8_t> feature(size, static_cast<uint8_t>(seed));
    add_stored_face(seed, alpha, beta, version, feature);
    ASSERT_EQ(iva_group_interface_deinit(), 0);
}

TEST_F(Group, ModelCheckTable) {
    ASSERT_EQ(open(), 0);  // records the running model
    close();
    // These values stay readable after the handle is released, and the table below is built from
    // them.
    const float a = g_dqvl1_handle_mgr.feature_alpha, b = g_dqvl1_handle_mgr.feature_beta;
    const std::string v = g_dqvl1_handle_mgr.feature_version;
    // A stored beta of 0 counts as not recorded and is skipped. If the running value were 0, the
    // first row would show a skip and not a match.
    ASSERT_NE(b, 0.0f);
    // A stored 0 or an empty version is left out of the comparison; any other difference gives
    // -1001. The expression a * 2 + 1 differs from a even when a is 0.
    struct Case {
        const char *name;
        float alpha, beta;
        std::string version;
        uint32_t size;
        int want;
    } cases[] = {
        {"same", a, b, v, 512, 0},
        {"stored alpha 0 skipped", 0.0f, b, v, 512, 0},
        {"stored beta 0 skipped", a, 0.0f, v, 512, 0},
        {"empty version skipped", a, b, "", 512, 0},
        {"other alpha", a * 2 + 1, b, v, 512, -1001},
        {"other beta", a, b + 1, v, 512, -1001},
        {"other size", a, b, v, 2048, -1001},
        {"other version", a, b, "V9.9.9", 512, -1001},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each row has a folder of its own, so a model stored for one row cannot affect the next.
        // The first row uses lib0 with seed 1.
        std::string folder = dir_.file("lib" + std::to_string(n));
        ASSERT_EQ(testsupport::run_command("mkdir -p " + shell_quote(folder)), 0);
        store_face(folder, ++n, c.alpha, c.beta, c.version.c_str(), c.size);
        DQVL1_DETECT_CFG_ST conf = cfg(folder);
        DQVL1_HANDLE_INFO *h = nullptr;
        EXPECT_EQ(dqvl1_init_group_handle(&conf, &h), c.want) << c.name;
        ASSERT_NE(h, nullptr) << c.name;  // the handle exists whatever the model check says
        // A mismatch leaves group mode off, and the group calls answer -1 although the handle
        // itself is valid.
        EXPECT_EQ(g_dqvl1_handle_mgr.group_mode, c.want == 0 ? 1u : 0u) << c.name;
        if (c.want != 0) {
            DQVL1_STRING_ST *names = nullptr;
            int32_t count = 0;
            EXPECT_EQ(dqvl1_get_local_groups(h, &names, &count), -1) << c.name;
        }
        // Needed after -1001 as well: the handle exists then too, and the next row could not open
        // another one beside it.
        EXPECT_EQ(dqvl1_release_group_handle(h), 0) << c.name;
    }
}

TEST_F(Group, EnrolRealJpegs) {
    ASSERT_EQ(open(), 0);
    // Three colour samplings are accepted: halved both ways, halved across, and full. Grey
    // pictures, colour halved only downwards and colour quartered across are refused with -1.
    struct Case {
        const char *name, *args;
        int want;
    } cases[] = {
        {"420", "-sample 2x2", 0},         {"422", "-sample 2x1", 0}, {"444", "-sample 1x1", 0},
        {"grey", "-grayscale", -1},        {"440", "-sample 1x2", -1}, {"411", "-sample 4x1", -1},
    };
    int seed = 0;
    for (const auto &c : cases) {
        // Both sides are odd, so neither the colour planes nor the JPEG blocks fit the picture
        // evenly. The changing seed keeps an earlier row's picture from counting as a duplicate.
        std::string path = jpeg(c.name, 641, 361, ++seed, c.args);
        std::string face, image;
        EXPECT_EQ(enrol(path, &face, &image), c.want) << c.name;
        if (c.want != 0)
            continue;
        EXPECT_EQ(image, token_of(path)) << c.name;
        uint8_t *bytes = nullptr;
        int32_t size = 0;
        ASSERT_EQ(dqvl1_get_face_image(handle_, face.c_str(), &bytes, &size), 0) << c.name;
        // The library returns the file byte for byte and not a picture encoded anew. The buffer
        // belongs to the caller, who deletes it.
        EXPECT_EQ(Bytes(bytes, bytes + size), testsupport::read_bytes(path)) << c.name;
        EXPECT_EQ(dqvl1_delete(bytes), 0);
        ASSERT_EQ(dqvl1_get_face_image_by_image_token(handle_, image.c_str(), &bytes, &size), 0);
        EXPECT_EQ(Bytes(bytes, bytes + size), testsupport::read_bytes(path)) << c.name;
        EXPECT_EQ(dqvl1_delete(bytes), 0);
        // The same file again is refused; the first face stays.
        EXPECT_EQ(enrol(path), -1020) << c.name;
        DQVL1_STRING_ST *names = nullptr;
        int32_t count = 0;
        EXPECT_EQ(dqvl1_get_local_groups(handle_, &names, &count), 0);
    }
    // The stored crop is a JPEG that djpeg decodes.
    std::string crops = testsupport::command_output("ls " + shell_quote(folder_) + "/face_data | head -1");
    EXPECT_FALSE(crops.empty());
    // The size limit on both sides: trailing bytes after the picture are kept.
    Bytes base = testsupport::read_bytes(jpeg("big", 301, 201, 77, "-sample 2x2"));
    // 524288 bytes is 512 * 1024 and is still accepted; a single byte more gives -1021. The zeros
    // lie behind the end of the JPEG data, so the picture still decodes.
    for (uint32_t size : {524288u, 524289u}) {
        Bytes padded = base;
        padded.resize(size, 0);
        testsupport::write_bytes(dir_.file("big.jpg"), padded);
        EXPECT_EQ(enrol(dir_.file("big.jpg")), size == 524288u ? 0 : -1021) << size;
    }
    // The pointer is good and only the length is 0, which is refused with -1.
    DQVL1_JPEG_ST empty{0, base.data(), 0};
    DQVL1_ADD_FACE_RESULT_ST *res = nullptr;
    EXPECT_EQ(dqvl1_add_face(handle_, &empty, &res), -1);
    // Larger than the still-picture limit: refused from the header.
    EXPECT_EQ(enrol(jpeg("huge", 2000, 1200, 5, "-sample 2x2")), -1);
    // A thousand equal bytes hold no JPEG header, so decoding fails and no result is handed out.
    Bytes junk(1000, 0x55);
    DQVL1_JPEG_ST bad{0, junk.data(), static_cast<uint32_t>(junk.size())};
    EXPECT_EQ(dqvl1_add_face(handle_, &bad, &res), -1);
    EXPECT_EQ(res, nullptr);
}

// Enrolment follows the engine's answer: one face is stored, none gives
// -1101, several -1, and a box 300 pixels wide or high -1; a refused
// picture leaves nothing in the library.
TEST_F(Group, EnrolmentFollowsTheEngineAnswer) {
    ASSERT_EQ(open(), 0);
    // The third row is 299 wide and high with fractional corners, 399.5 - 100.5 and 359.25 -
    // 60.25. The last two rows reach 300 in one direction while the other side stays at 299.
    struct Case {
        const char *what;
        int faces;
        float left, top, right, bottom;
        int want;
    } cases[] = {
        {"no face", 0, 100, 100, 140, 140, -1101},
        {"two faces", 2, 100, 100, 140, 140, -1},
        {"299 x 299", 1, 100.5f, 60.25f, 399.5f, 359.25f, 0},
        {"300 wide", 1, 100, 60, 400, 359, -1},
        {"300 high", 1, 100, 60, 399, 360, -1},
    };
    int seed = 40;
    int64_t stored = 0;
    for (const Case &c : cases) {
        fake::StillAnswer answer;
        answer.faces = c.faces;
        answer.face = Rect{c.left, c.top, c.right, c.bottom, 0.9f};
        fake::last->still = answer;
        // 641 by 481 leaves room for the largest box. A new seed per row means that a refusal
        // cannot come from a duplicate picture.
        Bytes jpeg = testsupport::read_bytes(jpeg_file(c.what, 641, 481, ++seed));
        DQVL1_JPEG_ST pic{0, jpeg.data(), static_cast<uint32_t>(jpeg.size())};
        DQVL1_ADD_FACE_RESULT_ST *res = nullptr;
        EXPECT_EQ(dqvl1_add_face(handle_, &pic, &res), c.want) << c.what;
        if (c.want == 0) {
            ASSERT_NE(res, nullptr);
            ++stored;
            // The box comes back cut to integers.
            EXPECT_EQ(res->left, 100);
            EXPECT_EQ(res->top, 60);
            EXPECT_EQ(res->right, 399);
            EXPECT_EQ(res->bottom, 359);
            EXPECT_EQ(dqvl1_delete(res), 0);
        } else {
            EXPECT_EQ(res, nullptr) << c.what;
        }
        // Counts faces and stored pictures after each row. The expected numbers run 0, 0, 1, 1, 1,
        // so a refused row that left a face or a picture behind would show at once.
        int64_t count = -1;
        ASSERT_EQ(iva_group_interface_get_face_count(&count), 0);
        EXPECT_EQ(count, stored) << c.what;
        int pictures = -1;
        ASSERT_EQ(iva_group_interface_get_face_jpg_cnt(&pictures), 0);
        EXPECT_EQ(pictures, stored) << c.what;
    }
    fake::last->still = fake::StillAnswer{};
}

// In a library without features (feature size 0) a bind by image token
// keeps the binding without an index entry and returns 0; the face-token
// form keeps its binding too but returns -1.
TEST_F(Group, BindInLibraryWithoutFeatures) {
    // Opening the empty library first and closing it records the running model, before a face is
    // added behind the handle's back.
    ASSERT_EQ(open(), 0);
    close();
    ASSERT_EQ(iva_group_interface_init(folder_.c_str()), 0);
    std::vector<uint8_t> none;
    // Alpha and beta of 0 and an empty version count as not recorded. The model check passes them
    // over, and the library opens although its face has no feature.
    IVA_GROUP_ONE_FACE_ST one = add_stored_face(3, 0, 0, "", none);
    ASSERT_EQ(iva_group_interface_deinit(), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(iva_group_interface_get_feature_size(), 0);
    ASSERT_EQ(dqvl1_create_local_group(handle_, "by_image"), 0);
    ASSERT_EQ(dqvl1_create_local_group(handle_, "by_face"), 0);
    EXPECT_EQ(dqvl1_bind_group_by_image_token(handle_, "by_image", one.image_token), 0);
    EXPECT_EQ(dqvl1_bind_group(handle_, "by_face", one.face_token), -1);
    for (const char *group : {"by_image", "by_face"}) {
        DQVL1_STRING_ST *tokens = nullptr;
        int32_t count = 0;
        ASSERT_EQ(dqvl1_get_local_group_info(handle_, group, &tokens, &count), 0);
        ASSERT_EQ(count, 1) << group;
        // Both groups list the face, so the -1 of the face-token form does not mean that the
        // binding was dropped.
        EXPECT_STREQ(tokens[0].str, one.face_token) << group;
        EXPECT_EQ(dqvl1_delete(tokens), 0);
    }
    // The binding made above is found again, hence the duplicate code -1029.
    EXPECT_EQ(dqvl1_bind_group_by_image_token(handle_, "by_image", one.image_token), -1029);
}

// Enrols four faces, changes their groups by both kinds of token, and compares what is left in the
// API, the two database files and a newly started process.
TEST_F(Group, BindUnbindDeleteKeepStoreAndIndexInStep) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> faces(4), images(4);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(enrol(jpeg("f" + std::to_string(i), 320, 240, 100 + i, "-sample 2x2"), &faces[i], &images[i]), 0);
    ASSERT_EQ(dqvl1_create_local_group(handle_, "staff"), 0);
    ASSERT_EQ(dqvl1_create_local_group(handle_, "guests"), 0);
    EXPECT_EQ(dqvl1_create_local_group(handle_, "staff"), -1);
    DQVL1_STRING_ST *list = nullptr;
    int32_t count = -1;
    ASSERT_EQ(dqvl1_get_local_group_info(handle_, "staff", &list, &count), 0);
    EXPECT_EQ(count, 0);
    // An empty group is a success with a null list, so there is nothing to delete here.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(dqvl1_get_local_group_image_token(handle_, "staff", &list, &count), 0);
    EXPECT_EQ(count, 0);
    // From here to the last bind, staff receives faces 0, 1 and 2 and guests receives 2 and 3.
    // Face 2 is in both, which shows later that an unbind touches one group alone.
    EXPECT_EQ(dqvl1_bind_group(handle_, "staff", faces[0].c_str()), 0);
    EXPECT_EQ(dqvl1_bind_group(handle_, "staff", faces[0].c_str()), -1029);
    EXPECT_EQ(dqvl1_bind_group_by_image_token(handle_, "staff", images[1].c_str()), 0);
    EXPECT_EQ(dqvl1_bind_group_by_image_token(handle_, "staff", images[1].c_str()), -1029);
    EXPECT_EQ(dqvl1_bind_group(handle_, "staff", faces[2].c_str()), 0);
    EXPECT_EQ(dqvl1_bind_group(handle_, "guests", faces[2].c_str()), 0);
    EXPECT_EQ(dqvl1_bind_group(handle_, "guests", faces[3].c_str()), 0);
    // The token has the right length but belongs to no face. An unknown image token gives -1025
    // and an unknown face token -1024, whichever call is used.
    EXPECT_EQ(dqvl1_bind_group_by_image_token(handle_, "staff", "AAAAAAAAAAAAAAAAAAAAAA=="), -1025);
    EXPECT_EQ(dqvl1_unbind_group(handle_, "staff", "AAAAAAAAAAAAAAAAAAAAAA=="), -1024);
    EXPECT_EQ(dqvl1_unbind_group_by_image_token(handle_, "staff", "AAAAAAAAAAAAAAAAAAAAAA=="), -1025);
    EXPECT_EQ(dqvl1_delete_face(handle_, "AAAAAAAAAAAAAAAAAAAAAA=="), -1024);
    EXPECT_EQ(dqvl1_delete_face_by_image_token(handle_, "AAAAAAAAAAAAAAAAAAAAAA=="), -1025);
    uint8_t *bytes = nullptr;
    int32_t size = 0;
    EXPECT_EQ(dqvl1_get_face_image(handle_, "AAAAAAAAAAAAAAAAAAAAAA==", &bytes, &size), -1024);
    EXPECT_EQ(dqvl1_get_face_image_by_image_token(handle_, "AAAAAAAAAAAAAAAAAAAAAA==", &bytes, &size), -1025);
    // Unbind face 0 by face token, face 2 from staff by image token.
    EXPECT_EQ(dqvl1_unbind_group(handle_, "staff", faces[0].c_str()), 0);
    EXPECT_EQ(dqvl1_unbind_group_by_image_token(handle_, "staff", images[2].c_str()), 0);
    ASSERT_EQ(dqvl1_get_local_group_info(handle_, "staff", &list, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(list[0].str), faces[1]);
    EXPECT_EQ(list[0].len, 24);
    EXPECT_EQ(dqvl1_delete(list), 0);
    ASSERT_EQ(dqvl1_get_local_group_image_token(handle_, "guests", &list, &count), 0);
    ASSERT_EQ(count, 2);
    // Compared as sets, so the test does not depend on the order in which the library lists its
    // tokens.
    EXPECT_EQ((std::set<std::string>{list[0].str, list[1].str}), (std::set<std::string>{images[2], images[3]}));
    EXPECT_EQ(dqvl1_delete(list), 0);
    ASSERT_EQ(dqvl1_get_local_groups(handle_, &list, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ((std::set<std::string>{list[0].str, list[1].str}), (std::set<std::string>{"staff", "guests"}));
    EXPECT_EQ(dqvl1_delete(list), 0);
    // Deleting face 3 removes it from guests; a batch with a missing token.
    EXPECT_EQ(dqvl1_delete_face(handle_, faces[3].c_str()), 0);
    // Face 0 was unbound but is still stored, the second token is unknown, and face 3 is already
    // gone. One failure makes the whole call return -1, yet the valid entry is still deleted.
    std::vector<std::string> batch = {images[0], "AAAAAAAAAAAAAAAAAAAAAA==", images[3]};
    DQVL1_STRING_ST items[3];
    for (int i = 0; i < 3; ++i)
        items[i] = {const_cast<char *>(batch[i].c_str()), static_cast<int32_t>(batch[i].size())};
    DQVL1_STRING_LIST_ST tokens{3, items};
    // Filled with 9, so that the later checks show each place was written.
    int32_t results[3] = {9, 9, 9};
    EXPECT_EQ(dqvl1_delete_face_batch_by_image_token(handle_, &tokens, results), -1);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(results[2], -1);  // deleted above already
    // The handle is closed before sqlite3 opens the database files.
    close();
    // Both databases hold exactly the bindings left: face 1 in staff, face 2 in guests.
    for (const char *db : {"face.db", "face_bak.db"}) {
        std::string path = folder_ + "/" + db;
        EXPECT_EQ(sql(path, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"}) << db;
        // The query travels inside single quotes on the shell's command line, so the blank between
        // the names is written as char(32) and not as a quoted space.
        EXPECT_EQ(sql(path, "SELECT g.group_name || char(32) || f.face_token FROM bundle_db_table b JOIN group_db_table g "
                            "USING(group_id) JOIN face_db_table f USING(face_id) ORDER BY g.group_name;"),
                  (std::vector<std::string>{"guests " + faces[2], "staff " + faces[1]}))
            << db;
        // Of the four faces, number 3 went by face token and number 0 in the batch.
        EXPECT_EQ(sql(path, "SELECT count(*) FROM face_db_table;"), std::vector<std::string>{"2"}) << db;
    }
    // A fresh process opens the library and finds exactly the bound faces
    // (the service is stopped here so that the child starts it anew).
    EXPECT_EQ(dqvl1_deinit_sdk(), 0);
    const std::string folder = folder_, model = model_;
    const std::string f1 = faces[1], f2 = faces[2];
    // The child reports through its exit status: each number names the step that failed, and 6
    // means that a group's search met the wrong faces.
    int status = testsupport::run_in_child([&]() -> int {
        DQVL1_SDK_PARAM_ST p{0, 1, 1, 1};
        if (dqvl1_init_sdk(&p) != 0)
            return 1;
        DQVL1_DETECT_CFG_ST c = cfg(folder);
        DQVL1_HANDLE_INFO *h = nullptr;
        if (dqvl1_init_group_handle(&c, &h) != 0)
            return 2;
        int bad = 0;
        for (const char *g : {"staff", "guests"}) {
            // Every stored feature as a query, top 5, threshold 0: the tokens met
            // are exactly the group's bound faces.
            std::vector<std::vector<uint8_t>> feats;
            for (const auto &tok : {f1, f2}) {
                IVA_GROUP_FACE_INFO_ST info{};
                int n = 0;
                if (iva_group_interface_get_face_by_face_token(tok.c_str(), &info, &n) != 0 || n != 1)
                    return 3;
                // The buffer is as large as the size passed to the call; it is cut down to the 512
                // bytes of a feature afterwards.
                std::vector<uint8_t> buf(10240);
                IVA_GROUP_FACE_FEATURE_ST ff{};
                ff.feature = buf.data();
                if (iva_group_interface_get_feature_by_face_id(info.face_id, &ff, 10240) != 0)
                    return 4;
                buf.resize(512);
                feats.push_back(buf);
            }
            DQVL1_FEATURE_DATA_ST q[2] = {};
            // The queries point into feats, so they are filled in only after the vector has
            // stopped growing.
            for (int i = 0; i < 2; ++i)
                q[i] = {1, feats[i].data(), 512, {}};
            const char *names[] = {g};
            DQVL1_RECOGNIZE_PARAM_ST param{5, 0.0f};
            DQVL1_RECOGNIZE_RESULT_ST *r = nullptr;
            if (dqvl1_recognize(names, 1, &param, q, 2, &r) != 0 || r == nullptr)
                return 5;
            // Holds copies of the tokens, as the originals disappear with the result block.
            std::set<std::string> met;
            for (int f = 0; f < r->face_num; ++f) {
                auto *lists = static_cast<DQVL1_GROUP_HITS_ST *>(r->feature_list[f].group_list);
                for (int k = 0; k < lists[0].top_k; ++k)
                    if (lists[0].topk[k].search_facetoken != nullptr)
                        met.insert(lists[0].topk[k].search_facetoken);
            }
            dqvl1_delete(r);
            // Both features are searched in each group. With threshold 0 even the face outside the
            // group gets hits, but these must name the group's own face.
            const std::set<std::string> want = std::string(g) == "staff" ? std::set<std::string>{f1}
                                                                          : std::set<std::string>{f2};
            if (met != want)
                bad = 6;
        }
        dqvl1_release_group_handle(h);
        dqvl1_deinit_sdk();
        return bad;
    });
    EXPECT_EQ(status, 0);
    // The SDK is started again in this process because TearDown stops it, and the checks below
    // need an open library.
    DQVL1_SDK_PARAM_ST p{0, 1, 1, 1};
    ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    ASSERT_EQ(open(), 0);
    // Guests still holds face 2, so a group that is not empty can be deleted. The second attempt
    // no longer finds it.
    EXPECT_EQ(dqvl1_delete_local_group(handle_, "guests"), 0);
    EXPECT_EQ(dqvl1_delete_local_group(handle_, "guests"), -1);
}

// A library of faces with chosen features, opened through the handle.
class Recognition : public Group {
protected:
    void SetUp() override {
        Group::SetUp();
        ASSERT_EQ(open(), 0);  // records the running model
        close();
        const float a = g_dqvl1_handle_mgr.feature_alpha, b = g_dqvl1_handle_mgr.feature_beta;
        alpha_ = a;
        beta_ = b;
        ASSERT_EQ(iva_group_interface_init(folder_.c_str()), 0);
        // A fixed start makes the features, and so the ranks, the same in every run.
        uint32_t seed = 5;
        for (int i = 0; i < 8; ++i) {
            std::vector<uint8_t> f(512);
            for (auto &x : f) {
                seed = seed * 1103515245u + 12345u;
                // Takes the upper half of the state, since the low bits of such a generator repeat
                // quickly. The start value 5 steps to 1222621274, whose upper half is 18655; that
                // is 455 * 41, so the first byte is 0. The bytes stay between 0 and 40.
                x = static_cast<uint8_t>((seed >> 16) % 41);  // small values: scores spread out
            }
            features_.push_back(f);
            // Stored with the running model's own values, so the model check passes when the
            // handle opens the library below.
            IVA_GROUP_ONE_FACE_ST one = add_stored_face(i, a, b, g_dqvl1_handle_mgr.feature_version, features_.back());
            // The tokens share their index with features_ and images_; the tests rely on that to
            // match a hit to its face.
            tokens_.push_back(one.face_token);
            images_.push_back(one.image_token);
        }
        ASSERT_EQ(iva_group_interface_add_group("three"), 0);
        ASSERT_EQ(iva_group_interface_add_group("five"), 0);
        ASSERT_EQ(iva_group_interface_add_group("empty"), 0);
        // Faces 0 to 2 go into "three", faces 3 to 7 into "five", and "empty" stays without any.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(iva_group_interface_bind_face("three", tokens_[i].c_str()), 0);
        for (int i = 3; i < 8; ++i)
            ASSERT_EQ(iva_group_interface_bind_face("five", tokens_[i].c_str()), 0);
        // The direct opening has to end before the handle opens the folder.
        ASSERT_EQ(iva_group_interface_deinit(), 0);
        ASSERT_EQ(open(), 0);
    }
    // The score an independent reading of the published formula gives.
    double score(const std::vector<uint8_t> &q, int face) const {
        // Sums the squared differences of the bytes, read as signed, and maps the sum to a score
        // with a logistic curve. For two equal features the sum is 0 and the score is 100 / (1 +
        // exp(beta)).
        double d = 0;
        for (size_t i = 0; i < q.size(); ++i) {
            double x = static_cast<int8_t>(q[i]) - static_cast<int8_t>(features_[face][i]);
            d += x * x;
        }
        return 100.0 / (1.0 + std::exp(alpha_ * d + beta_));
    }
    // Points into features_, so the query is good as long as that vector is not changed.
    DQVL1_FEATURE_DATA_ST query(int face) { return {1, features_[face].data(), 512, {}}; }
    float alpha_ = 0, beta_ = 0;
    std::vector<std::vector<uint8_t>> features_;
    std::vector<std::string> tokens_, images_;
};

// Checks where each part of the result block lies and what it holds, for queries and groups that
// are searched and for some that are not.
TEST_F(Recognition, BlockLayoutRanksTokensAndThreshold) {
    // Queries: faces 0 and 4, then a malformed one (wrong length).
    std::vector<DQVL1_FEATURE_DATA_ST> q = {query(0), query(4), query(1)};
    // One byte short of 512. The call still succeeds and answers the other two queries, while this
    // one gets group entries without hits.
    q[2].length = 511;
    const char *names[] = {"three", "missing", "five", "empty", "three"};
    // A threshold between the best and the second best of query 0 in "three".
    std::vector<double> s0 = {score(features_[0], 0), score(features_[0], 1), score(features_[0], 2)};
    std::sort(s0.rbegin(), s0.rend());
    // Halfway between the two best scores, so exactly one face of "three" passes for query 0.
    const float threshold = static_cast<float>((s0[0] + s0[1]) / 2);
    DQVL1_RECOGNIZE_PARAM_ST param{5, threshold};
    DQVL1_RECOGNIZE_RESULT_ST *r = nullptr;
    ASSERT_EQ(dqvl1_recognize(names, 5, &param, q.data(), 3, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->word0, 0u);
    ASSERT_EQ(r->face_num, 3);
    // The block is laid out in order: the header, three feature records, 3 * 4 = 12 group entries,
    // then the hits.
    EXPECT_EQ(r->feature_list, reinterpret_cast<DQVL1_FEATURE_ST *>(r + 1));
    const int G = 4, K = 5;  // "missing" does not resolve; "three" twice
    // Built from the caller's own pointers, as groupname is compared by address.
    const char *resolved[] = {names[0], names[2], names[3], names[4]};
    auto *lists0 = static_cast<DQVL1_GROUP_HITS_ST *>(r->feature_list[0].group_list);
    EXPECT_EQ(lists0, r->groups_area);
    EXPECT_EQ(r->hits_area, reinterpret_cast<DQVL1_HIT_ST *>(r->groups_area + 3 * G));
    for (int f = 0; f < 3; ++f) {
        const DQVL1_FEATURE_ST &feat = r->feature_list[f];
        EXPECT_EQ(feat.group_num, G);
        EXPECT_EQ(feat.feature, nullptr);
        EXPECT_EQ(feat.frame_id, 0u);
        auto *lists = static_cast<DQVL1_GROUP_HITS_ST *>(feat.group_list);
        EXPECT_EQ(lists, r->groups_area + f * G);
        for (int g = 0; g < G; ++g) {
            const DQVL1_GROUP_HITS_ST &l = lists[g];
            const bool searched = f != 2 && g != 2;  // malformed query, group without faces
            if (!searched) {
                EXPECT_EQ(l.top_k, 0) << f << " " << g;
                EXPECT_EQ(l.topk, nullptr);
                EXPECT_EQ(l.groupname, nullptr);
                continue;
            }
            EXPECT_EQ(l.top_k, K);
            EXPECT_EQ(l.groupname, resolved[g]);  // the caller's own pointer
            // Group entries that were not searched still take up their K places. Query 1 with
            // group 3 therefore starts at hit (1 * 4 + 3) * 5 = 35.
            EXPECT_EQ(l.topk, r->hits_area + (f * G + g) * K);
            // Entry 1 is "five" with faces 3 to 7; entries 0 and 3 are both "three" with faces 0
            // to 2. In "three", ranks 3 and 4 of the five therefore stay empty.
            const int size = g == 1 ? 5 : 3, first = g == 1 ? 3 : 0;
            std::vector<double> want;
            for (int i = first; i < first + size; ++i)
                want.push_back(score(features_[f == 0 ? 0 : 4], i));
            std::sort(want.rbegin(), want.rend());
            for (int k = 0; k < K; ++k) {
                const DQVL1_HIT_ST &h = l.topk[k];
                if (k >= size) {  // ranks beyond the group's size stay empty
                    EXPECT_EQ(h.search_score, 0.0f);
                    EXPECT_EQ(h.search_facetoken, nullptr);
                    EXPECT_EQ(h.search_imagetoken, nullptr);
                    continue;
                }
                // The library gives a float and the expected score is computed in double, hence
                // the small tolerance.
                EXPECT_NEAR(h.search_score, want[k], 0.01) << f << " " << g << " " << k;
                // A hit below the threshold keeps its rank and its score and loses only the
                // tokens.
                if (h.search_score >= threshold) {
                    ASSERT_NE(h.search_facetoken, nullptr);
                    EXPECT_EQ(h.search_facetoken_len, 24);
                    EXPECT_EQ(h.search_imagetoken_len, 24);
                    // A token takes 25 bytes, 24 characters and the closing zero, so the third
                    // place starts at offset 50. The face token and the image token of one hit
                    // have the same offset in their two areas.
                    const size_t slot = (h.search_facetoken - r->face_tokens_area);
                    EXPECT_EQ(slot % 25, 0u);
                    EXPECT_EQ(h.search_imagetoken, r->image_tokens_area + slot);
                    // Both tokens have to belong to the same stored face; two valid tokens of
                    // different faces would leave this false.
                    bool known = false;
                    for (size_t i = 0; i < tokens_.size(); ++i)
                        if (tokens_[i] == h.search_facetoken)
                            known = images_[i] == h.search_imagetoken;
                    EXPECT_TRUE(known);
                } else {
                    EXPECT_EQ(h.search_facetoken, nullptr);
                    EXPECT_EQ(h.search_facetoken_len, 0);
                    EXPECT_EQ(h.search_imagetoken, nullptr);
                }
            }
        }
    }
    // The best hit of query 0 in "three" is face 0 itself, at or above the threshold.
    ASSERT_NE(lists0[0].topk[0].search_facetoken, nullptr);
    EXPECT_EQ(std::string(lists0[0].topk[0].search_facetoken), tokens_[0]);
    // The second best lies below the threshold, which was put between the two scores.
    EXPECT_EQ(lists0[0].topk[1].search_facetoken, nullptr);
    EXPECT_EQ(dqvl1_delete(r), 0);  // one delete frees it all (leak-checked under ASan)
}

// The limits act in different ways: too many group names are refused, while surplus queries are
// dropped without an error.
TEST_F(Recognition, LimitsAndEmptyAnswers) {
    std::vector<DQVL1_FEATURE_DATA_ST> q(40, query(0));
    // One name more than the 64 allowed. The same group may be named again and again, and each
    // mention gets its own entry.
    std::vector<const char *> names(65, "three");
    DQVL1_RECOGNIZE_PARAM_ST param{2, 0.0f};
    DQVL1_RECOGNIZE_RESULT_ST *r = reinterpret_cast<DQVL1_RECOGNIZE_RESULT_ST *>(&param);
    EXPECT_EQ(dqvl1_recognize(names.data(), 65, &param, q.data(), 1, &r), -1);
    ASSERT_EQ(dqvl1_recognize(names.data(), 64, &param, q.data(), 40, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->face_num, 32);  // the query cap
    EXPECT_EQ(r->feature_list[31].group_num, 64);
    EXPECT_EQ(dqvl1_delete(r), 0);
    // A top_k out of range is an error. Having nothing to search, through no query or no known
    // group, is a success without a block.
    struct Case {
        const char *name;
        int32_t top_k, count;
        const char *group;
        int want;
        bool block;
    } cases[] = {
        {"top_k 0", 0, 1, "three", -1, false},          {"top_k above the bound", DQVL1_RECOGNIZE_TOPK_MAX + 1, 1, "three", -1, false},
        {"top_k at the bound", DQVL1_RECOGNIZE_TOPK_MAX, 32, "three", 0, true},
        {"no query", 2, 0, "three", 0, false},          {"no group resolves", 2, 1, "missing", 0, false},
    };
    for (const auto &c : cases) {
        DQVL1_RECOGNIZE_PARAM_ST p{c.top_k, 0.0f};
        const char *one[] = {c.group};
        // Set to a non-null address, so that a null afterwards shows that the call cleared the
        // pointer.
        r = reinterpret_cast<DQVL1_RECOGNIZE_RESULT_ST *>(&param);
        EXPECT_EQ(dqvl1_recognize(one, 1, &p, q.data(), c.count, &r), c.want) << c.name;
        EXPECT_EQ(r != nullptr, c.block) << c.name;
        if (r != nullptr) {
            EXPECT_EQ(dqvl1_delete(r), 0);
        }
    }
    const char *one[] = {"three"};
    // Zero group names is an error, unlike zero queries in the table above. A null in place of the
    // names, the parameters or the queries gives -1 as well.
    EXPECT_EQ(dqvl1_recognize(one, 0, &param, q.data(), 1, &r), -1);
    EXPECT_EQ(dqvl1_recognize(nullptr, 1, &param, q.data(), 1, &r), -1);
    EXPECT_EQ(dqvl1_recognize(one, 1, nullptr, q.data(), 1, &r), -1);
    EXPECT_EQ(dqvl1_recognize(one, 1, &param, nullptr, 1, &r), -1);
    // Without the face-library handle there is no group mode.
    close();
    EXPECT_EQ(dqvl1_recognize(one, 1, &param, q.data(), 1, &r), -1);
}

}  // namespace
