// Debugging aids of the face SDK's image core: blob dumps to image files,
// landmark overlays, NNIE error names and a CPU warm-up.
#include "chip/chip.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>

namespace {

// Turns NNIE blobs into OpenCV matrices for writing to image files, and adds an overlay of boxes
// and points, a lookup from NNIE codes to names and a loop that touches memory. Both file writers
// share one conversion, which reads planes stacked one after another, each height × stride bytes,
// through the blob's virtual address and interleaves them. Three channels give a colour matrix;
// with another count the first plane alone is kept, as grey. The matrix is a copy, so drawing on
// it leaves the blob unchanged.
cv::Mat blob_to_matrix(const hiSVP_BLOB_S &blob) {
    const uint32_t w = blob.unShape.stWhc.u32Width, h = blob.unShape.stWhc.u32Height, c = blob.unShape.stWhc.u32Chn;
    cv::Mat mat(static_cast<int>(h), static_cast<int>(w), c == 3 ? CV_8UC3 : CV_8UC1, cv::Scalar::all(0));
    const uint8_t *base = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(blob.u64VirAddr));
    const uint32_t channels = c == 3 ? 3 : 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < channels; ++k)
                mat.ptr<uint8_t>(static_cast<int>(y))[x * channels + k] =
                    base[static_cast<uint64_t>(k) * h * blob.u32Stride + static_cast<uint64_t>(y) * blob.u32Stride + x];
    return mat;
}

}  // namespace

void write_blob_to_file(const std::string &path, hiSVP_BLOB_S blob) { cv::imwrite(path, blob_to_matrix(blob)); }

// Boxes and points must already be in the blob's pixels, since they are drawn without scaling.
void write_blob_to_file_lmk(const std::string &path, hiSVP_BLOB_S blob, std::vector<LANDMARKS> landmarks) {
    cv::Mat mat = blob_to_matrix(blob);
    draw_rects_landmarks(mat, landmarks);
    cv::imwrite(path, mat);
}

// Draws into the caller's image. On a single-channel matrix OpenCV uses the first colour component
// alone, so both boxes come out as 0 and the small dots as 50.
void draw_rects_landmarks(cv::Mat &image, std::vector<LANDMARKS> &landmarks) {
    // Indices into lm.points, which must therefore hold at least 70 entries.
    static const int kMarked[] = {20, 23, 24, 36, 45, 63, 65, 68, 69};
    for (size_t i = 0; i < landmarks.size(); ++i) {
        const LANDMARKS &lm = landmarks[i];
        const Rect &face = lm.det_box.rect, &head = lm.det_box.head_rect;
        char label[32];
        std::snprintf(label, sizeof label, "%lu", static_cast<unsigned long>(i));
        cv::putText(image, label, cv::Point(static_cast<int>(head.x1), static_cast<int>(head.y1)), 5, 0.8,
                    cv::Scalar(200, 200, 250), 1, cv::LINE_AA);
        cv::rectangle(image, cv::Point(static_cast<int>(face.x1), static_cast<int>(face.y1)),
                      cv::Point(static_cast<int>(face.x2), static_cast<int>(face.y2)), cv::Scalar(0, 255, 0), 1);
        cv::rectangle(image, cv::Point(static_cast<int>(head.x1), static_cast<int>(head.y1)),
                      cv::Point(static_cast<int>(head.x2), static_cast<int>(head.y2)), cv::Scalar(0, 255, 255), 1);
        // The larger dots go down first, so the small dot of the same point, drawn by the next
        // loop, stays visible on top.
        for (int k : kMarked)
            cv::circle(image, cv::Point(static_cast<int>(lm.points[k].x), static_cast<int>(lm.points[k].y)), 2,
                       cv::Scalar(0, 0, 255), cv::FILLED);
        for (const Point2f &p : lm.points)
            cv::circle(image, cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)), 1, cv::Scalar(50, 50, 255),
                       cv::FILLED);
    }
}

// Returns string literals, which the caller must not free. Zero and codes outside the table give
// the default text.
const char *errstr(uint32_t code) {
    switch (code) {
    case 0xA0338001: return "HI_ERR_SVP_NNIE_INVALID_DEVID";
    case 0xA0338002: return "HI_ERR_SVP_NNIE_INVALID_CHNID";
    case 0xA0338003: return "HI_ERR_SVP_NNIE_ILLEGAL_PARAM";
    case 0xA0338004: return "HI_ERR_SVP_NNIE_EXIST";
    case 0xA0338005: return "HI_ERR_SVP_NNIE_UNEXIST";
    case 0xA0338006: return "HI_ERR_SVP_NNIE_NULL_PTR";
    case 0xA0338007: return "HI_ERR_SVP_NNIE_NOT_CONFIG";
    case 0xA0338008: return "HI_ERR_SVP_NNIE_NOT_SURPPORT";
    case 0xA0338009: return "HI_ERR_SVP_NNIE_NOT_PERM";
    case 0xA033800C: return "HI_ERR_SVP_NNIE_NOMEM";
    case 0xA033800D: return "HI_ERR_SVP_NNIE_NOBUF";
    case 0xA033800E: return "HI_ERR_SVP_NNIE_BUF_EMPTY";
    case 0xA033800F: return "HI_ERR_SVP_NNIE_BUF_FULL";
    case 0xA0338010: return "HI_ERR_SVP_NNIE_NOTREADY";
    case 0xA0338011: return "HI_ERR_SVP_NNIE_BADADDR";
    case 0xA0338012: return "HI_ERR_SVP_NNIE_BUSY";
    case 0xA0338040: return "HI_ERR_SVP_NNIE_SYS_TIMEOUT";
    case 0xA0338041: return "HI_ERR_SVP_NNIE_QUERY_TIMEOUT";
    case 0xA0338042: return "HI_ERR_SVP_NNIE_CFG_ERR";
    case 0xA0338043: return "HI_ERR_SVP_NNIE_OPEN_FILE";
    case 0xA0338044: return "HI_ERR_SVP_NNIE_READ_FILE";
    case 0xA0338045: return "HI_ERR_SVP_NNIE_WRITE_FILE";
    default: return "unknown error ";
    }
}

void warmup() {
    // volatile makes the compiler keep the stores below; without it the allocation, fill and free
    // could be dropped as having no effect.
    auto *words = static_cast<volatile uint32_t *>(std::malloc(4096000));
    if (words == nullptr)
        return;
    // 1,024,000 words of 4 bytes fill exactly the 4,096,000 bytes allocated, so the two numbers
    // must change together.
    for (size_t k = 0; k < 1024000; ++k)
        words[k] = 1;
    std::free(const_cast<uint32_t *>(words));
}
