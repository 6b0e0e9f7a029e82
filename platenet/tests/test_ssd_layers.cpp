// SSD layers: prior boxes and detection output against OpenCV's dnn PriorBox
// and DetectionOutput layers (a prototxt with only those layers), the
// suppression table, the detection table's edge rows and the concatenation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platenet/ssd.h"

#ifdef PLATENET_HAVE_OPENCV
#include <opencv2/dnn.hpp>
#endif

namespace {

// A network whose first layers are plain buffers the test fills; the layers
// under test come after them.
struct SsdNet {
    SsdNet(int n, int w, int h) : net(network_make(n))
    {
        net->ffmt = FFMT_FLT32;
        net->gpu_index = -1;
        net->w = w;
        net->h = h;
        net->c = 3;
    }
    ~SsdNet() { network_release(net); }
    layer *at(int i) { return &net->layers[i]; }
    // Layer i holds values as a w x h x c map with planes `plane` apart.
    void buffer(int i, int w, int h, int c, int plane, const std::vector<float> &values = {})
    {
        layer *l = at(i);
        l->index = i;
        l->net = net;
        l->type = ROUTE;
        l->ffmt = FFMT_FLT32;
        l->out_w = w, l->out_h = h, l->out_c = c, l->out_plane = plane;
        l->outputs = w * h * c;
        l->output = calloc(size_t(plane) * c + 1, sizeof(float));
        if (!values.empty())
            std::memcpy(l->output, values.data(), values.size() * sizeof(float));
    }
    void give_output(int i) { at(i)->output = calloc(size_t(at(i)->outputs) + 1, sizeof(float)); }
    const float *out(int i) { return static_cast<const float *>(at(i)->output); }
    void forward(int i) { at(i)->forward(at(i)); }
    network *net;
};

struct PriorCase {
    int fw, fh, img_w, img_h;
    std::vector<float> min_sizes, max_sizes, ratios, variances;
    int flip, clip;
    float offset;
};

std::string floats_param(const char *key, const std::vector<float> &v)
{
    std::ostringstream s;
    for (float x : v)
        s << key << ": " << x << " ";
    return s.str();
}

// Runs our prior-box layer for the case; returns its 2 x dim output.
std::vector<float> our_priors(const PriorCase &c, int *per_cell = nullptr)
{
    SsdNet n(2, c.img_w, c.img_h);
    n.buffer(0, c.fw, c.fh, 8, c.fw * c.fh);
    int rc = init_ssd_priorbox_layer(
        n.at(1), n.net, 1, c.fw, c.fh, 8, 0, c.flip, c.offset, c.clip, int(c.min_sizes.size()),
        int(c.max_sizes.size()), int(c.ratios.size()), int(c.variances.size()),
        c.min_sizes.data(), c.max_sizes.data(), c.ratios.data(), c.variances.data());
    EXPECT_EQ(rc, 0);
    if (rc != 0)
        return {};
    if (per_cell)
        *per_cell = static_cast<const ssd_priorbox_params *>(n.at(1)->params)->priors_per_cell;
    n.give_output(1);
    n.forward(1);
    EXPECT_EQ(n.at(1)->has_run, 1);
    return std::vector<float>(n.out(1), n.out(1) + n.at(1)->outputs);
}

#ifdef PLATENET_HAVE_OPENCV
std::vector<float> opencv_priors(const PriorCase &c)
{
    std::ostringstream p;
    p << "name: \"priors\"\n"
      << "input: \"feat\" input_shape { dim: 1 dim: 8 dim: " << c.fh << " dim: " << c.fw
      << " }\n"
      << "input: \"data\" input_shape { dim: 1 dim: 3 dim: " << c.img_h << " dim: " << c.img_w
      << " }\n"
      << "layer { name: \"pb\" type: \"PriorBox\" bottom: \"feat\" bottom: \"data\" top: \"pb\"\n"
      << "  prior_box_param { " << floats_param("min_size", c.min_sizes)
      << floats_param("max_size", c.max_sizes) << floats_param("aspect_ratio", c.ratios)
      << floats_param("variance", c.variances) << "flip: " << (c.flip ? "true" : "false")
      << " clip: " << (c.clip ? "true" : "false") << " offset: " << c.offset << " } }\n";
    std::string text = p.str();
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(text.data(), text.size());
    int feat_shape[4] = {1, 8, c.fh, c.fw};
    int data_shape[4] = {1, 3, c.img_h, c.img_w};
    net.setInput(cv::Mat(4, feat_shape, CV_32F, cv::Scalar(0)), "feat");
    net.setInput(cv::Mat(4, data_shape, CV_32F, cv::Scalar(0)), "data");
    cv::Mat out = net.forward("pb");
    return std::vector<float>(out.ptr<float>(), out.ptr<float>() + out.total());
}

TEST(SsdPriorBox, AgreesWithOpenCv)
{
    const PriorCase cases[] = {
        {4, 3, 300, 300, {30}, {60}, {2, 3}, {0.1f, 0.1f, 0.2f, 0.2f}, 1, 0, 0.5f},
        {5, 5, 320, 240, {40, 80}, {90, 150}, {2}, {0.1f}, 1, 1, 0.5f},
        {3, 2, 128, 96, {48}, {}, {2, 0.5f, 3}, {0.2f, 0.2f, 0.1f, 0.1f}, 0, 1, 0.25f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fw * 100 + c.fh);
        auto ours = our_priors(c);
        auto theirs = opencv_priors(c);
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_NEAR(ours[i], theirs[i], 1e-6) << "value " << i;
    }
}

struct DetectCase {
    int num_classes;
    int share_location;
    int background;
    int code_type;
    const char *code_word;
    float conf_thresh, nms_thresh;
    int nms_top_k, keep_top_k;
    float tolerance;
};

std::vector<float> opencv_detect(const DetectCase &c, int np, const std::vector<float> &loc,
                                 const std::vector<float> &conf,
                                 const std::vector<float> &priors)
{
    std::ostringstream p;
    p << "name: \"detect\"\n"
      << "input: \"loc\" input_shape { dim: 1 dim: " << loc.size() << " }\n"
      << "input: \"conf\" input_shape { dim: 1 dim: " << conf.size() << " }\n"
      << "input: \"prior\" input_shape { dim: 1 dim: 2 dim: " << np * 4 << " }\n"
      << "layer { name: \"det\" type: \"DetectionOutput\" bottom: \"loc\" bottom: \"conf\" "
         "bottom: \"prior\" top: \"det\"\n"
      << "  detection_output_param { num_classes: " << c.num_classes
      << " share_location: " << (c.share_location ? "true" : "false")
      << " background_label_id: " << c.background << " nms_param { nms_threshold: "
      << c.nms_thresh << " top_k: " << c.nms_top_k << " } code_type: " << c.code_word
      << " keep_top_k: " << c.keep_top_k << " confidence_threshold: " << c.conf_thresh
      << " } }\n";
    std::string text = p.str();
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(text.data(), text.size());
    int loc_shape[2] = {1, int(loc.size())};
    int conf_shape[2] = {1, int(conf.size())};
    int prior_shape[3] = {1, 2, np * 4};
    net.setInput(cv::Mat(2, loc_shape, CV_32F, const_cast<float *>(loc.data())), "loc");
    net.setInput(cv::Mat(2, conf_shape, CV_32F, const_cast<float *>(conf.data())), "conf");
    net.setInput(cv::Mat(3, prior_shape, CV_32F, const_cast<float *>(priors.data())), "prior");
    cv::Mat out = net.forward("det");
    // OpenCV orders the rows by score alone; ours are grouped by ascending
    // class, each class in descending score: regroup stably by class.
    std::vector<std::array<float, 7>> rows(out.total() / 7);
    std::memcpy(rows.data(), out.ptr<float>(), out.total() * sizeof(float));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a[1] < b[1]; });
    std::vector<float> flat(out.total());
    std::memcpy(flat.data(), rows.data(), flat.size() * sizeof(float));
    return flat;
}

TEST(SsdDetection, AgreesWithOpenCvOnRandomData)
{
    const PriorCase pc = {6, 5, 300, 300, {60}, {110}, {2, 3}, {0.1f, 0.1f, 0.2f, 0.2f},
                          1, 0, 0.5f};
    int per_cell = 0;
    const auto priors = our_priors(pc, &per_cell);
    const int np = pc.fw * pc.fh * per_cell;
    ASSERT_EQ(int(priors.size()), np * 8);
    const DetectCase cases[] = {
        {4, 1, 0, SSD_CODE_CORNER, "CORNER", 0.3f, 0.45f, 400, 150, 1e-6f},
        {4, 1, 0, SSD_CODE_CORNER, "CORNER", 0.2f, 0.3f, 50, 7, 1e-6f},
        {3, 0, 0, SSD_CODE_CORNER, "CORNER", 0.25f, 0.5f, 400, 100, 1e-6f},
        {3, 1, 1, SSD_CODE_CENTER_SIZE, "CENTER_SIZE", 0.3f, 0.45f, 400, 100, 1e-3f},
    };
    std::mt19937 rng(1313);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code_word + std::to_string(c.keep_top_k));
        const int nlc = c.share_location ? 1 : c.num_classes;
        std::uniform_real_distribution<float> loc_d(-0.5f, 0.5f), conf_d(0.0f, 1.0f);
        std::vector<float> loc(size_t(np) * nlc * 4), conf(size_t(np) * c.num_classes);
        for (auto &v : loc)
            v = loc_d(rng);
        for (auto &v : conf)
            v = conf_d(rng);

        SsdNet n(4, pc.img_w, pc.img_h);
        n.buffer(0, 1, int(loc.size()), 1, int(loc.size()), loc);
        n.buffer(1, 1, int(conf.size()), 1, int(conf.size()), conf);
        n.buffer(2, 1, np * 4, 2, np * 4, priors);
        const int inputs[3] = {0, 1, 2};
        ASSERT_EQ(init_ssd_detection_layer(n.at(3), n.net, 3, inputs, c.num_classes,
                                           c.share_location, c.background, c.code_type,
                                           c.conf_thresh, c.nms_thresh, 1.0f, 0, c.keep_top_k,
                                           c.nms_top_k),
                  0);
        n.give_output(3);
        n.forward(3);
        int32_t count;
        std::memcpy(&count, n.out(3), 4);
        auto theirs = opencv_detect(c, np, loc, conf, priors);
        ASSERT_EQ(size_t(count) * 7, theirs.size());
        ASSERT_GT(count, 2);
        for (int k = 0; k < count; ++k)
            for (int j = 0; j < 7; ++j)
                ASSERT_NEAR(n.out(3)[7 * (k + 1) + j], theirs[7 * k + j], c.tolerance)
                    << "detection " << k << " value " << j;
    }
}
#endif

TEST(SsdPriorBox, AspectRatiosAreListedOnce)
{
    const PriorCase c = {1, 1, 100, 100, {20}, {}, {2, 2, 0.5f}, {}, 1, 0, 0.5f};
    SsdNet n(2, 100, 100);
    n.buffer(0, 1, 1, 1, 1);
    ASSERT_EQ(init_ssd_priorbox_layer(n.at(1), n.net, 1, 1, 1, 1, 0, 1, 0.5f, 0, 1, 0, 3, 0,
                                      c.min_sizes.data(), nullptr, c.ratios.data(), nullptr),
              0);
    const auto *p = static_cast<const ssd_priorbox_params *>(n.at(1)->params);
    ASSERT_EQ(p->ratio_count, 3);
    EXPECT_EQ(p->aspect_ratios[0], 1.0f);
    EXPECT_EQ(p->aspect_ratios[1], 2.0f);
    EXPECT_EQ(p->aspect_ratios[2], 0.5f);
    // No variance given: one of 0.1, repeated over the whole plane.
    ASSERT_EQ(p->variance_count, 1);
    n.give_output(1);
    n.forward(1);
    for (int i = 0; i < n.at(1)->out_h; ++i)
        EXPECT_EQ(n.out(1)[n.at(1)->out_h + i], 0.1f);
    // Prior 0 is the 20 x 20 square around the centre of the only cell.
    EXPECT_FLOAT_EQ(n.out(1)[0], 0.4f);
    EXPECT_FLOAT_EQ(n.out(1)[3], 0.6f);
}

TEST(SsdPriorBox, MismatchedMaxSizesAreRefused)
{
    // Two min sizes and one max size would write more boxes than the layer holds.
    const float mins[2] = {20, 40}, maxs[1] = {50};
    SsdNet n(2, 100, 100);
    n.buffer(0, 2, 2, 1, 4);
    EXPECT_EQ(init_ssd_priorbox_layer(n.at(1), n.net, 1, 2, 2, 1, 0, 1, 0.5f, 0, 2, 1, 0, 0,
                                      mins, maxs, nullptr, nullptr),
              -1);
}

TEST(SsdDetection, CodeTypeWords)
{
    const struct {
        const char *word;
        int code;
    } cases[] = {{"corner", 1},      {"CORNER", 1},      {"center_size", 2}, {"CENTER_SIZE", 2},
                 {"corner_size", 3}, {"CORNER_SIZE", 3}, {"Corner_Size", 1}, {"", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(get_ssd_priorbox_code_type(c.word), c.code) << c.word;
}

normalized_bbox make_bbox(float x0, float y0, float x1, float y1)
{
    normalized_bbox b{};
    b.xmin = x0, b.ymin = y0, b.xmax = x1, b.ymax = y1;
    b.size = (x1 - x0) * (y1 - y0);
    return b;
}

TEST(SsdSuppression, ThresholdEtaAndTopK)
{
    // Scores fall from box 0 to box 4. Overlaps: 0-1 0.5, 0-2 0.5, 1-2 0, 3-4 0.49.
    const normalized_bbox boxes[5] = {make_bbox(0, 0, 2, 1), make_bbox(0, 0, 1, 1),
                                      make_bbox(1, 0, 2, 1), make_bbox(10, 0, 11, 1),
                                      make_bbox(10, 0, 10.49f, 1)};
    const float scores[5] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f};
    ASSERT_FLOAT_EQ(JaccardOverlap(&boxes[0], &boxes[1], 1), 0.5f);
    ASSERT_NEAR(JaccardOverlap(&boxes[3], &boxes[4], 1), 0.49f, 1e-6);
    struct Case {
        float nms, eta;
        int top_k;
        float score_thresh;
        std::vector<int> kept;
    } cases[] = {
        {0.5f, 1.0f, -1, 0.0f, {0, 1, 2, 3, 4}},  // overlap at the threshold survives
        {0.6f, 1.0f, -1, 0.0f, {0, 1, 2, 3, 4}},
        {0.48f, 1.0f, -1, 0.0f, {0, 3}},
        // 0.6 -> 0.54 after box 0, -> 0.486 after box 1, then stays.
        {0.6f, 0.9f, -1, 0.0f, {0, 1, 3}},
        {0.6f, 1.0f, 2, 0.0f, {0, 1}},        // top_k candidates only
        {0.6f, 1.0f, -1, 0.65f, {0, 1, 2}},   // score threshold is strict
        {0.6f, 1.0f, -1, 0.9f, {}},
    };
    for (const auto &c : cases) {
        int kept[5];
        int n = ApplyNMSFast(boxes, scores, 5, c.top_k, kept, c.score_thresh, c.nms, c.eta);
        EXPECT_EQ(std::vector<int>(kept, kept + n), c.kept)
            << "nms " << c.nms << " eta " << c.eta << " top_k " << c.top_k;
    }
}

TEST(SsdSuppression, OverlapAndClipSteps)
{
    normalized_bbox a = make_bbox(-0.5f, 0.2f, 0.5f, 1.5f);
    ClipBBox(&a);
    EXPECT_EQ(a.xmin, 0.0f);
    EXPECT_EQ(a.ymax, 1.0f);
    EXPECT_FLOAT_EQ(a.size, 0.5f * 0.8f);
    const normalized_bbox b = make_bbox(0, 0, 1, 1), far = make_bbox(2, 2, 3, 3);
    normalized_bbox out;
    IntersectBBox(&b, &far, &out);
    EXPECT_EQ(out.xmax - out.xmin, 0.0f);
    EXPECT_EQ(JaccardOverlap(&b, &far, 1), 0.0f);
    // Pixel boxes: sides count one more.
    normalized_bbox p = make_bbox(0, 0, 9, 9), q = make_bbox(0, 0, 9, 4);
    p.size = 100, q.size = 50;
    EXPECT_FLOAT_EQ(JaccardOverlap(&p, &q, 0), 0.5f);
    // Unknown code type leaves the corners, still recomputes the size.
    normalized_bbox decoded = make_bbox(0.1f, 0.1f, 0.3f, 0.2f), loc = make_bbox(1, 1, 1, 1);
    const float var[4] = {0.1f, 0.1f, 0.2f, 0.2f};
    DecodeBBox(&b, var, 9, 0, 0, &loc, &decoded);
    EXPECT_EQ(decoded.xmin, 0.1f);
    EXPECT_FLOAT_EQ(decoded.size, 0.2f * 0.1f);
    // Corner and size (which OpenCV does not offer), by hand.
    const normalized_bbox prior = make_bbox(0.1f, 0.2f, 0.5f, 0.6f);
    const struct {
        int encoded;
        float want[4];
    } corner_size[] = {{0, {0.14f, 0.24f, 0.58f, 0.68f}}, {1, {0.5f, 0.6f, 0.9f, 1.0f}}};
    for (const auto &c : corner_size) {
        DecodeBBox(&prior, var, SSD_CODE_CORNER_SIZE, c.encoded, 0, &loc, &decoded);
        EXPECT_NEAR(decoded.xmin, c.want[0], 1e-6);
        EXPECT_NEAR(decoded.ymin, c.want[1], 1e-6);
        EXPECT_NEAR(decoded.xmax, c.want[2], 1e-6);
        EXPECT_NEAR(decoded.ymax, c.want[3], 1e-6);
    }
    // Clipping after decoding.
    DecodeBBox(&prior, var, SSD_CODE_CORNER_SIZE, 1, 1, &loc, &decoded);
    EXPECT_EQ(decoded.ymax, 1.0f);
}

struct TableNet {
    // np priors spread apart, 3 classes; every non-background score passes.
    explicit TableNet(int keep_top_k, float conf = 0.9f) : n(4, 100, 100)
    {
        const int np = 4;
        std::vector<float> loc(np * 4, 0.0f), scores(np * 3, conf), priors(np * 8, 0.1f);
        for (int p = 0; p < np; ++p) {
            const float x = 0.2f * p;
            const float box[4] = {x, 0.0f, x + 0.1f, 0.1f};
            std::memcpy(&priors[p * 4], box, sizeof(box));
        }
        n.buffer(0, 1, np * 4, 1, np * 4, loc);
        n.buffer(1, 1, np * 3, 1, np * 3, scores);
        n.buffer(2, 1, np * 4, 2, np * 4, priors);
        const int inputs[3] = {0, 1, 2};
        rc = init_ssd_detection_layer(n.at(3), n.net, 3, inputs, 3, 1, 0, SSD_CODE_CORNER, 0.5f,
                                      0.45f, 1.0f, 0, keep_top_k, -1);
        if (rc == 0) {
            n.give_output(3);
            n.forward(3);
        }
    }
    int count()
    {
        int32_t k;
        std::memcpy(&k, n.out(3), 4);
        return k;
    }
    SsdNet n;
    int rc = -1;
};

TEST(SsdDetection, TableSizesAndEdgeRows)
{
    struct Case {
        int keep_top_k;
        float conf;
        int rows, count;
    } cases[] = {
        {0, 0.9f, 1, 0},    // keep_top_k 0: no detections, a table of one row
        {3, 0.9f, 4, 3},
        {99, 0.9f, 5, 4},   // lowered to the 4 priors
        // Negative: room for 4 priors, 8 detections kept; the best 4 are written.
        {-1, 0.9f, 5, 4},
        {-1, 0.2f, 5, 0},   // nothing above the threshold
    };
    for (const auto &c : cases) {
        TableNet t(c.keep_top_k, c.conf);
        SCOPED_TRACE(c.keep_top_k);
        ASSERT_EQ(t.rc, 0);
        EXPECT_EQ(t.n.at(3)->out_h, c.rows);
        EXPECT_EQ(t.n.at(3)->outputs, 7 * c.rows);
        EXPECT_EQ(t.count(), c.count);
        if (c.count == 0 && c.rows > 1) {
            const float *row = t.n.out(3) + 7;
            EXPECT_EQ(row[0], 7.0f);
            for (int j = 1; j < 7; ++j)
                EXPECT_EQ(row[j], -1.0f);
        }
        // Grouped by ascending class.
        for (int k = 1; k < c.count; ++k)
            EXPECT_LE(t.n.out(3)[7 * k + 1], t.n.out(3)[7 * (k + 1) + 1]);
    }
}

TEST(SsdDetection, PriorsBeyondSixteenBitIndicesAreRefused)
{
    SsdNet n(4, 100, 100);
    const int np = SSD_MAX_INDEX + 1;
    n.buffer(0, 1, np * 4, 1, np * 4);
    n.buffer(1, 1, np * 2, 1, np * 2);
    n.buffer(2, 1, np * 4, 2, np * 4);
    const int inputs[3] = {0, 1, 2};
    EXPECT_EQ(init_ssd_detection_layer(n.at(3), n.net, 3, inputs, 2, 1, 0, 1, 0.1f, 0.45f, 1.0f,
                                       0, 10, -1),
              -1);
}

TEST(SsdConcat, HeadsAreInterleavedAndSoftmaxed)
{
    // Six heads of 2x1 positions, one prior per position, 2 classes: 4 location
    // channels then 2 confidence channels, planes 8 apart.
    SsdNet n(7, 100, 100);
    std::vector<std::vector<float>> heads(6, std::vector<float>(6 * 8, 0.0f));
    for (int i = 0; i < 6; ++i) {
        for (int ch = 0; ch < 6; ++ch)
            for (int pos = 0; pos < 2; ++pos)
                heads[i][ch * 8 + pos] = float(100 * i + 10 * ch + pos);
        n.buffer(i, 2, 1, 6, 8, heads[i]);
    }
    const int inputs[6] = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(init_ssd_concat_layer(n.at(6), n.net, 6, inputs, 2, 1), 0);
    const auto *p = static_cast<const ssd_concat_params *>(n.at(6)->params);
    ASSERT_EQ(p->num_priors, 12);
    n.give_output(6);
    n.forward(6);
    const float *out = n.out(6);
    for (int i = 0; i < 6; ++i)
        for (int pos = 0; pos < 2; ++pos) {
            const int prior = 2 * i + pos;
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(out[prior * 4 + k], float(100 * i + 10 * k + pos));
            // Confidences 40 and 50 apart by 10: softmax (1/(1+e^10), ...).
            const float *conf = out + 48 + prior * 2;
            EXPECT_NEAR(conf[0] + conf[1], 1.0f, 1e-5);
            EXPECT_NEAR(conf[1], 1.0f / (1.0f + std::exp(-10.0f)), 1e-4);
        }
    // Formats that differ are refused.
    n.at(3)->ffmt = FFMT_FIX16;
    layer other{};
    EXPECT_EQ(init_ssd_concat_layer(&other, n.net, 6, inputs, 2, 1), -1);
}

}  // namespace
