// Recognition benchmark: 32 queries against 64 groups over 10,000 indexed
// faces (156 or 157 per group), top 10, through dqvl1_recognize; the
// reference is the 64 raw index searches of the same queries in the same
// run. Usage: facemw_api_recognize_bench [faces] [rounds]
#include "dqvl1_group.h"
#include "iva_group.h"
#include "iva_search.h"

#include "../tests/library_config.h"

#include <testsupport/testsupport.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Reads the steady clock, which never steps backwards, as fractional milliseconds; only the
// difference of two readings means anything.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. It needs at least one
// sample; for an even count it returns the upper of the two middle ones, with 20 rounds the sorted
// element at index 10.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int faces = argc > 1 ? std::atoi(argv[1]) : 10000, rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int groups = 64, queries = 32, top_k = 10, size = 512;
    testsupport::TempDir dir("dqvl1_recognize_bench");
    const std::string model = dir.file("feature.model"), folder = dir.file("lib");
    testsupport::write_file(model, "model");
    testsupport::run_command("mkdir -p '" + folder + "'");
    DQVL1_SDK_PARAM_ST p{0, 1, 1, 1};
    if (dqvl1_init_sdk(&p) != 0)
        return 1;
    DQVL1_DETECT_CFG_ST c = library_config(model, folder);
    DQVL1_HANDLE_INFO *h = nullptr;
    // The handle is closed again at once so that the store can be opened directly and filled
    // below; it is reopened once the stored faces are in.
    if (dqvl1_init_group_handle(&c, &h) != 0 || dqvl1_release_group_handle(h) != 0)
        return 2;
    // The fixed seed makes each run produce the same feature bytes, so timings from different runs
    // compare the same work.
    std::mt19937 rng(11);
    auto feature = [&] {
        std::vector<uint8_t> f(size);
        for (auto &x : f)
            x = static_cast<uint8_t>(rng());
        return f;
    };
    // The library holds one stored face per group, so that the groups resolve.
    if (iva_group_interface_init(folder.c_str()) != 0)
        return 3;
    for (int g = 0; g < groups; ++g) {
        // The picture is only a short text such as "p7", but it differs per group, so no two
        // groups enrol the same image bytes.
        std::string name = "g" + std::to_string(g), picture = "p" + std::to_string(g);
        std::vector<uint8_t> f = feature();
        IVA_GROUP_FACE_ITEM_ST head, item{};
        iva_group_face_list_init(&head);
        item.image_in_mem = 1;
        item.image.len = static_cast<uint32_t>(picture.size());
        item.image_data = reinterpret_cast<uint8_t *>(&picture[0]);
        item.crop_in_mem = 1;
        item.crop.len = static_cast<uint32_t>(picture.size());
        item.crop_data = reinterpret_cast<uint8_t *>(&picture[0]);
        item.model = {g_dqvl1_handle_mgr.feature_alpha, g_dqvl1_handle_mgr.feature_beta,
                      g_dqvl1_handle_mgr.feature_version};
        item.feature_len = size;
        item.feature = f.data();
        iva_group_face_list_add(&head, &item);
        IVA_GROUP_ONE_FACE_ST one{};
        // The order matters: the bind needs the token that the add writes into one, and the group
        // must exist by then. The || chain stops at the first step that fails.
        if (iva_group_interface_add_one_face(&head, &one) != 0 || iva_group_interface_add_group(name.c_str()) != 0 ||
            iva_group_interface_bind_face(name.c_str(), one.face_token) != 0)
            return 4;
    }
    iva_group_interface_deinit();
    if (dqvl1_init_group_handle(&c, &h) != 0)
        return 5;
    // The rest of the faces go straight into the index, spread over the groups.
    std::vector<uint64_t> ids(groups);
    for (int g = 0; g < groups; ++g)
        iva_group_interface_get_group_id_by_group_name(("g" + std::to_string(g)).c_str(), &ids[g]);
    // Starts at 64 because the stored faces count towards the total. With 10,000 faces, i % 64
    // leaves groups 0 to 15 with 157 faces and the others with 156, the stored one included.
    for (int i = groups; i < faces; ++i) {
        IVA_SEARCH_FACE_INFO_ST info{};
        info.face_id = 1000000 + i;
        // Both patterns give 24 characters: 4 letters and 20 digits here, 5 letters and 19 digits
        // for the image.
        std::snprintf(info.face_token, sizeof(info.face_token), "face%020d", i);
        std::snprintf(info.image_token, sizeof(info.image_token), "image%019d", i);
        std::vector<uint8_t> f = feature();
        if (iva_search_group_face_insert(ids[i % groups], info.face_id, &info, f.data()) != 0)
            return 6;
    }
    std::vector<std::vector<uint8_t>> qf(queries);
    std::vector<DQVL1_FEATURE_DATA_ST> q(queries);
    std::vector<uint8_t> packed;
    // Each query is kept in two forms: q points into qf, which is not resized again, and packed
    // holds the same bytes back to back, 32 x 512 = 16,384, for the raw search.
    for (int i = 0; i < queries; ++i) {
        qf[i] = feature();
        q[i] = {1, qf[i].data(), size, {}};
        packed.insert(packed.end(), qf[i].begin(), qf[i].end());
    }
    std::vector<std::string> names(groups);
    std::vector<const char *> name_ptrs(groups);
    for (int g = 0; g < groups; ++g) {
        names[g] = "g" + std::to_string(g);
        // The pointer stays valid because names got its full size beforehand and is not changed
        // after this loop.
        name_ptrs[g] = names[g].c_str();
    }
    DQVL1_RECOGNIZE_PARAM_ST param{top_k, 50.0f};
    std::vector<double> api, raw;
    for (int r = 0; r < rounds; ++r) {
        double t0 = now_ms();
        DQVL1_RECOGNIZE_RESULT_ST *res = nullptr;
        if (dqvl1_recognize(name_ptrs.data(), groups, &param, q.data(), queries, &res) != 0 || res == nullptr)
            return 7;
        // The clock stops before dqvl1_delete, while the reference time below includes freeing the
        // result of each group.
        api.push_back(now_ms() - t0);
        dqvl1_delete(res);
        t0 = now_ms();
        for (int g = 0; g < groups; ++g) {
            IVA_SEARCH_GROUP_RESULT_ST *b = nullptr;
            if (iva_search_group_do(ids[g], packed.data(), queries, top_k, &b) != 0)
                return 8;
            iva_search_group_result_free(b);
        }
        raw.push_back(now_ms() - t0);
    }
    std::printf("recognition of %d queries x %d groups over %d faces, top %d, %d rounds\n", queries, groups, faces,
                top_k, rounds);
    std::printf("dqvl1_recognize: median %.2f ms, best %.2f ms\n", median(api), *std::min_element(api.begin(), api.end()));
    std::printf("reference, %d raw index searches: median %.2f ms, best %.2f ms\n", groups, median(raw),
                *std::min_element(raw.begin(), raw.end()));
    // A value above 1 means the API call takes longer than the raw searches: 3 ms against 2 ms
    // prints 1.50.
    std::printf("ratio api/raw (median): %.2f\n", median(api) / median(raw));
    dqvl1_release_group_handle(h);
    dqvl1_deinit_sdk();
    return 0;
}
