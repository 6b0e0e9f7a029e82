// Fuzz target: character post-processing and the country parsers. The input
// chooses the country, the class count, the region size, the sub-label and
// up to 40 detections (int32 corners anywhere in their range, two classes
// and scores that may be NaN or infinite); the reading is checked for its
// bounds after the plain and the wrapper entry.
//
// Layout (little-endian): u8 country, u8 class-count choice, i32 roi_w,
// i32 roi_h, u8 sub-label (>= 51: none), u8 sub-label score, then per
// detection i32 x0 y0 x1 y1, u8 class, u8 score, u8 second class,
// u8 second score, u8 overall score. Scores are byte / 250; 254 is +inf and
// 255 NaN.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platenet/platerec.h"

namespace {

const char *const kCountries[] = {"kr", "us", "de", "jp", "gb", "pl", "it", "fr", "at",
                                  "eu", "be", "ch", "es", "nl", "ru", "lu", "pt", "xx"};
const int kClassCounts[] = {36, 38, 95, 199};
constexpr int kSubLabels = 51;
constexpr size_t kHeader = 1 + 1 + 4 + 4 + 1 + 1;
constexpr size_t kDetection = 16 + 5;
constexpr int kMaxDetections = 40;

// A names file kept open for the process, reachable by path.
std::string names_file(int count, const char *prefix)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i < 10)
            text += static_cast<char>('0' + i);
        else if (i < 36)
            text += static_cast<char>('A' + i - 10);
        else
            text += prefix + std::to_string(i);
        text += "\n";
    }
    const int fd = memfd_create("platenet_postprocess", 0);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "";
    return "/proc/self/fd/" + std::to_string(fd);
}

const std::string &class_names(int choice)
{
    static const std::string files[] = {names_file(kClassCounts[0], "c"), names_file(kClassCounts[1], "c"),
                                        names_file(kClassCounts[2], "c"), names_file(kClassCounts[3], "c")};
    return files[choice];
}

const std::string &sub_names()
{
    static const std::string file = names_file(kSubLabels, "s");
    return file;
}

int32_t read_i32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<int32_t>(v);
}

float score_of(uint8_t b)
{
    if (b == 255)
        return std::numeric_limits<float>::quiet_NaN();
    if (b == 254)
        return std::numeric_limits<float>::infinity();
    return static_cast<float>(b) / 250.0f;
}

void check_reading(const iv_platerec_t *h)
{
    if (h->num_cand < 0 || h->num_cand > IV_PLATEREC_MAX_CAND || h->num_chars > IV_PLATEREC_MAX_CAND)
        __builtin_trap();
    if (std::memchr(h->text, '\0', sizeof h->text) == nullptr)
        __builtin_trap();
    for (int i = 0; i < h->num_chars; ++i)
        if (h->order[i] < 0 || h->order[i] >= IV_PLATEREC_MAX_CAND)
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kHeader)
        return 0;
    const char *country = kCountries[data[0] % (sizeof kCountries / sizeof kCountries[0])];
    const int choice = data[1] % 4;
    const int roi_w = read_i32(data + 2), roi_h = read_i32(data + 6);
    const int sub = data[10];
    const float sub_score = score_of(data[11]);
    const size_t n_raw = (size - kHeader) / kDetection;
    const int n = static_cast<int>(n_raw < kMaxDetections ? n_raw : kMaxDetections);
    const uint8_t *p = data + kHeader;

    iv_platerec_t *h = iv_platerec_pp_create(country, class_names(choice).c_str(), sub_names().c_str());
    if (!h)
        return 0;
    const int classes = h->classes;
    std::vector<int32_t> boxes(4 * static_cast<size_t>(n));
    std::vector<float> scores((static_cast<size_t>(classes) + 1) * static_cast<size_t>(n), 0.0f);
    for (int i = 0; i < n; ++i, p += kDetection) {
        for (int k = 0; k < 4; ++k)
            boxes[4 * i + k] = read_i32(p + 4 * k);
        float *row = scores.data() + static_cast<size_t>(i) * (classes + 1);
        row[p[18] % classes] = score_of(p[19]);
        row[p[16] % classes] = score_of(p[17]);
        row[classes] = score_of(p[20]);
    }

    // The plain entry with the sub-label set by hand, as a caller may.
    h->sub_idx = sub < kSubLabels ? sub : -1;
    h->sub_score = sub_score;
    int32_t corr = 0, l_idx = 0;
    iv_platerec_postprocess(h, boxes.data(), scores.data(), n, roi_w, roi_h, &corr, &l_idx);
    check_reading(h);

    // The wrapper, with a sub-label score row when one is chosen.
    std::vector<float> sub_scores(kSubLabels, 0.0f);
    if (sub < kSubLabels)
        sub_scores[sub] = sub_score;
    int corr_out = 0, l_idx_out = 0;
    const char *sub_label = nullptr;
    const char *text = zuvdnn_platerec_postprocess(h, boxes.data(), scores.data(), n,
                                                   sub < kSubLabels ? sub_scores.data() : nullptr, nullptr,
                                                   roi_w, roi_h, &corr_out, &l_idx_out, &sub_label);
    check_reading(h);
    if (!text || !sub_label || std::strlen(text) >= sizeof h->text)
        __builtin_trap();
    iv_platerec_release(h);
    return 0;
}
