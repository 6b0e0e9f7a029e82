// The face path of the end-to-end scenario on the scripted face pipeline:
//   e2e_face_library enrol FOLDER MODEL PICTURE.jpg   makes a library, enrols
//       the picture, binds it to "visitors" and recognises it
//   e2e_face_library check FOLDER MODEL FACE_TOKEN     reopens the library in a
//       fresh process and recognises the same face again
// Prints "face_token T", "recognised T SCORE"; exits 0 when every step passed.
#include "dqvl1_group.h"
#include "iva_group.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char kGroup[] = "visitors";

DQVL1_DETECT_CFG_ST config(const char *folder, const char *model) {
    DQVL1_DETECT_CFG_ST c{};
    c.min_face = 40;
    c.yaw_th = 90;
    c.pitch_th = 90;
    c.blur_th = 0.5f;
    c.crop_scale = 1;
    c.model_path = model;
    c.group_folder = folder;
    return c;
}

int fail(const char *step, int code) {
    std::fprintf(stderr, "e2e_face_library: %s failed (%d)\n", step, code);
    return 1;
}

// The stored feature of a face, read back from the library.
bool stored_feature(const std::string &token, std::vector<uint8_t> *feature) {
    IVA_GROUP_FACE_INFO_ST info{};
    int n = 0;
    if (iva_group_interface_get_face_by_face_token(token.c_str(), &info, &n) != 0 || n != 1)
        return false;
    feature->assign(10240, 0);
    IVA_GROUP_FACE_FEATURE_ST f{};
    f.feature = feature->data();
    if (iva_group_interface_get_feature_by_face_id(info.face_id, &f, 10240) != 0)
        return false;
    feature->resize(512);
    return true;
}

// Recognises the stored feature of token in the group: its best hit must be itself.
int recognise(const std::string &token) {
    std::vector<uint8_t> feature;
    if (!stored_feature(token, &feature))
        return fail("reading the stored feature", -1);
    DQVL1_FEATURE_DATA_ST query{1, feature.data(), 512, {}};
    const char *names[] = {kGroup};
    DQVL1_RECOGNIZE_PARAM_ST param{3, 50.0f};
    DQVL1_RECOGNIZE_RESULT_ST *result = nullptr;
    int r = dqvl1_recognize(names, 1, &param, &query, 1, &result);
    if (r != 0 || result == nullptr || result->face_num != 1)
        return fail("dqvl1_recognize", r);
    auto *lists = static_cast<DQVL1_GROUP_HITS_ST *>(result->feature_list[0].group_list);
    const DQVL1_HIT_ST &best = lists[0].topk[0];
    const bool found = lists[0].top_k > 0 && best.search_facetoken != nullptr && token == best.search_facetoken;
    if (found)
        std::printf("recognised %s %.2f\n", best.search_facetoken, best.search_score);
    dqvl1_delete(result);
    return found ? 0 : fail("recognition of the enrolled face", -1);
}

int enrol(const DQVL1_DETECT_CFG_ST &cfg, const char *picture_path) {
    std::ifstream in(picture_path, std::ios::binary);
    std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (jpeg.empty())
        return fail("reading the picture", -1);
    DQVL1_HANDLE_INFO *handle = nullptr;
    int r = dqvl1_init_group_handle(&cfg, &handle);
    if (r != 0)
        return fail("dqvl1_init_group_handle", r);
    DQVL1_JPEG_ST pic{0, jpeg.data(), static_cast<uint32_t>(jpeg.size())};
    DQVL1_ADD_FACE_RESULT_ST *added = nullptr;
    if ((r = dqvl1_add_face(handle, &pic, &added)) != 0)
        return fail("dqvl1_add_face", r);
    const std::string token = added->face_token;
    dqvl1_delete(added);
    std::printf("face_token %s\n", token.c_str());
    if ((r = dqvl1_create_local_group(handle, kGroup)) != 0)
        return fail("dqvl1_create_local_group", r);
    if ((r = dqvl1_bind_group(handle, kGroup, token.c_str())) != 0)
        return fail("dqvl1_bind_group", r);
    int status = recognise(token);
    if ((r = dqvl1_release_group_handle(handle)) != 0)
        return fail("dqvl1_release_group_handle", r);
    return status;
}

int check(const DQVL1_DETECT_CFG_ST &cfg, const std::string &token) {
    DQVL1_HANDLE_INFO *handle = nullptr;
    int r = dqvl1_init_group_handle(&cfg, &handle);
    if (r != 0)
        return fail("dqvl1_init_group_handle after the reopen", r);
    DQVL1_STRING_ST *faces = nullptr;
    int32_t count = 0;
    if ((r = dqvl1_get_local_group_info(handle, kGroup, &faces, &count)) != 0)
        return fail("dqvl1_get_local_group_info", r);
    const bool bound = count == 1 && token == faces[0].str;
    if (faces != nullptr)
        dqvl1_delete(faces);
    int status = bound ? recognise(token) : fail("the binding after the reopen", count);
    dqvl1_release_group_handle(handle);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || (std::strcmp(argv[1], "enrol") != 0 && std::strcmp(argv[1], "check") != 0)) {
        std::fprintf(stderr, "usage: %s enrol|check FOLDER MODEL PICTURE|FACE_TOKEN\n", argv[0]);
        return 2;
    }
    DQVL1_SDK_PARAM_ST sdk{0, 1, 1, 1};
    int r = dqvl1_init_sdk(&sdk);
    if (r != 0)
        return fail("dqvl1_init_sdk", r);
    const DQVL1_DETECT_CFG_ST cfg = config(argv[2], argv[3]);
    int status = std::strcmp(argv[1], "enrol") == 0 ? enrol(cfg, argv[4]) : check(cfg, argv[4]);
    if ((r = dqvl1_deinit_sdk()) != 0)
        return fail("dqvl1_deinit_sdk", r);
    return status;
}
