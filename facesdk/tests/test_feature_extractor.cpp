// Feature extractor on the NNIE stand-in: networks whose outputs the tests
// set give hand-computed features for every variant, the CPU and OpenCL warp
// paths give matching features of the same face, and the meta record, the
// model version and the construction checks follow the loaded model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "chip/chip.h"
#include "pipeline/face_handle.h"
#include "models/nnie_session.h"
#include "models/rc4.h"
#include "image/shape_tables.h"
#include "daxface/feature.h"
#include "facesdk_face_models.h"
#include "facesdk_feature.h"
#include "test_model_images.h"

namespace {

using testimg::Network;

void *make(FeatureConfig c) {
    return make_feature(&c);
}

// Feature network: 4 patch inputs, one vector output of g values; the first
// values are constants, then rows of input 0 (plane 0) copied as values.
Network feature_network(uint32_t g, const std::vector<int32_t> &constants, uint32_t copied_rows,
                        uint32_t input_width = 72) {
    Network net;
    for (int k = 0; k < 4; ++k)
        net.inputs.push_back({SVP_BLOB_TYPE_U8, input_width, input_width, 3});
    net.outputs.push_back({SVP_BLOB_TYPE_VEC_S32, g, 1, 1});
    if (!constants.empty())
        net.constant(net.out(0), constants);
    for (uint32_t y = 0; y < copied_rows; ++y)
        net.copy(net.in(0), net.out(0), 0, y, 0, 0, 0, y * input_width, input_width, 1, 1, 4096, 0);
    return net;
}

// Alignment network: 4 patch inputs, 4 x 9·n² Q12 corrections.
Network stn_network(uint32_t grid, const std::vector<int32_t> &corrections, uint32_t side = 72) {
    Network net;
    for (int k = 0; k < 4; ++k)
        net.inputs.push_back({SVP_BLOB_TYPE_U8, side, side, 3});
    net.outputs.push_back({SVP_BLOB_TYPE_VEC_S32, 4 * 9 * grid * grid, 1, 1});
    net.constant(net.out(0), corrections);
    return net;
}

class FeatureExtractor : public ::testing::Test {
protected:
    void TearDown() override {
        ASSERT_FALSE(Feature::m_feat_model) << "an extractor was left alive";
    }
    std::string write(const Network &net, const std::string &name) {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(net.write_model_file(path));
        return path;
    }
    FeatureConfig config(const std::string &model, const char *stn = nullptr, int32_t type = 0) {
        FeatureConfig c{};
        c.feature_size = 512;
        c.dev_type = 1;
        c.model_path = model.c_str();
        c.stn_path = stn;
        c.model_type = type;
        return c;
    }
    testimg::TempDir tmp_{"facesdk_feature"};
    std::string dir_ = tmp_.path();
};

// A three-plane 144 x 144 face-like image with texture, and landmarks in it.
struct FaceImage {
    hiSVP_IMAGE_S image{};
    LANDMARKS lm{};
    FaceImage() {
        image = create_svp_image(144, 144, 144, 3);
        auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(image.au64VirAddr[0]));
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 144; ++y)
                for (int x = 0; x < 144; ++x)
                    p[(c * 144 + y) * 144 + x] = static_cast<uint8_t>(
                        128 + 60 * std::sin(0.21 * x + 0.5 * c) * std::cos(0.17 * y) + 40 * std::sin(0.05 * (x + y)));
        for (size_t k = 0; k < dqf::kLandmarkCount; ++k)
            lm.points[k] = {72 + 90 * dqf::kMeanShape81[k].x, 70 + 90 * dqf::kMeanShape81[k].y};
        lm.det_box.rect = {27, 25, 117, 125, 0.9f};
        lm.score = 0.9f;
    }
    ~FaceImage() { destroy_svp_image(&image); }
};

// One run of the extractor's steps over one face prepared by warp_patches.
std::vector<float> run_one(Feature &f, const FaceImage &face, bool opencl, bool *opencl_wrote = nullptr) {
    std::vector<LANDMARKS> faces{face.lm};
    f.start_run(faces, opencl);
    const bool wrote = f.warp_patches(face.image, 144, face.lm, opencl, 0);
    if (opencl_wrote)
        *opencl_wrote = wrote;
    mmz_flush_blob(f.stn_input, uint64_t(f.stn_input.u32Stride) * f.stn_input.unShape.stWhc.u32Height * 3 * 8);
    if (f.config.model_type == 1) {
        f.feature_stn_proc();
        f.feature_stn_post();
    }
    f.feature_pre();
    f.feature_proc();
    auto done = f.feature_post();
    EXPECT_TRUE(done.first);
    EXPECT_EQ(done.second, 1u);
    return f.results.at(0);
}

std::vector<int32_t> random_values(size_t n, unsigned seed, int32_t range) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(-range, range);
    std::vector<int32_t> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

TEST_F(FeatureExtractor, VariantFromOutputWidthAndHandComputedFeature) {
    const struct {
        uint32_t g;
        int64_t variant;
        uint64_t grid;
        bool renorm;
        int64_t mode;
    } cases[] = {{2048, 0, 1, false, -1}, {3072, 2, 4, true, 1}, {5120, 1, 4, true, 0}, {3071, 0, 1, false, -1},
                 {5119, 2, 4, true, 1}};
    FaceImage face;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.g);
        const auto c = random_values(tc.g, tc.g, 4096 * 6);
        const std::string model = write(feature_network(tc.g, c, 0), "feature_" + std::to_string(tc.g));
        auto *f = static_cast<Feature *>(make(config(model)));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Feature::_model_index, tc.variant);
        EXPECT_EQ(f->grid, tc.grid);
        EXPECT_EQ(f->per_patch, 9 * tc.grid * tc.grid);
        EXPECT_EQ(Feature::m_cpu_renorm, tc.renorm);
        if (tc.renorm) {
            EXPECT_EQ(Feature::m_cpu_renorm_mode, tc.mode);
        }
        FeatureMetaInfo meta{};
        get_feature_meta_info(&meta);
        EXPECT_EQ(meta.alpha, Feature::m_alpha[tc.variant]);
        EXPECT_EQ(meta.beta, Feature::m_beta[tc.variant]);
        EXPECT_EQ(meta.vmin, Feature::m_vmin[tc.variant]);
        EXPECT_EQ(meta.vdiff, Feature::m_vdiff[tc.variant]);
        const float scale = 255.0f / Feature::m_vdiff[tc.variant];
        EXPECT_FLOAT_EQ(meta.quant_level, scale * scale);
        EXPECT_EQ(meta.feature_byte_size, 2048u);

        const auto v = run_one(*f, face, false);
        ASSERT_EQ(v.size(), 512u);
        // Both sessions run the same constants: A = B = c.
        std::vector<double> expected(512);
        if (!tc.renorm) {
            for (int m = 0; m < 512; ++m)
                expected[m] = 2.0 * c[m] / 4096.0;
        } else {
            const int T = tc.mode == 0 ? 4096 : 2048;
            double q = 0, r = 0;
            for (int k = 0; k < T; ++k)
                q += 2.0 * (c[1024 + k] / 4096.0) * (c[1024 + k] / 4096.0);
            for (int m = 0; m < 512; ++m) {
                expected[m] = (c[m] + c[512 + m]) / 4096.0;
                r += expected[m] * expected[m];
            }
            for (int m = 0; m < 512; ++m)
                expected[m] = expected[m] / std::sqrt(r) * std::sqrt(q);
        }
        for (int m = 0; m < 512; ++m)
            ASSERT_NEAR(v[m], expected[m], 1e-4 * (1 + std::fabs(expected[m]))) << m;
        free_feature(f);
    }
    get_feature_meta_info(nullptr);  // ignored
}

TEST_F(FeatureExtractor, HalvesComeFromUnmirroredAndMirroredPatches) {
    // Output values 0..71 are row 0 of input 0: patch 0 for session A, its
    // mirror patch 4 for session B.
    const std::string model = write(feature_network(2048, {}, 1), "feature_rows");
    FaceImage face;
    auto *f = static_cast<Feature *>(make(config(model)));
    const auto v = run_one(*f, face, false);
    const auto *p0 = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(f->feat_views[0].u64VirAddr));
    const auto *p4 = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(f->feat_views[4].u64VirAddr));
    int nonzero = 0;
    for (int m = 0; m < 72; ++m) {
        ASSERT_EQ(v[m], float(p0[m] + p4[m])) << m;
        nonzero += p0[m] != 0;
    }
    EXPECT_GT(nonzero, 36) << "patch 0 was not warped";
    for (int m = 72; m < 512; ++m)
        ASSERT_EQ(v[m], 0.0f);
    free_feature(f);
}

TEST_F(FeatureExtractor, CpuAndOpenclPathsAgree) {
    for (const uint32_t g : {2048u, 5120u}) {
        SCOPED_TRACE(g);
        const uint32_t grid = g < 3072 ? 1 : 4;
        const std::string model = write(feature_network(g, {}, g / 72), "feature_" + std::to_string(g));
        // Corrections of a few percent (Q12 of hundredths of the frame).
        std::vector<int32_t> corr = random_values(4 * 9 * grid * grid, 7 + g, 4096 * 2);
        for (size_t i = 0; i < corr.size(); ++i)
            if (i % 9 >= 6)
                corr[i] /= 1000;
        const std::string stn = write(stn_network(grid, corr), "stn_" + std::to_string(g));
        FaceImage face;
        auto *f = static_cast<Feature *>(make(config(model, stn.c_str(), 1)));
        ASSERT_TRUE(f->opencl_usable()) << "OpenCL warp states were not set up";
        const auto cpu = run_one(*f, face, false);
        std::vector<uint8_t> cpu_inputs(reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(f->feat_input.u64VirAddr)),
                                        reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(f->feat_input.u64VirAddr)) +
                                            8 * 3 * 72 * 96);
        bool wrote = false;
        const auto cl = run_one(*f, face, true, &wrote);
        EXPECT_TRUE(wrote) << "the OpenCL warp did not run";
        const auto *cl_inputs = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(f->feat_input.u64VirAddr));
        int worst = 0;
        for (int n = 0; n < 8; ++n)
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < 72; ++y)
                    for (int x = 0; x < 72; ++x) {
                        const size_t at = ((size_t(n) * 3 + c) * 72 + y) * 96 + x;
                        worst = std::max(worst, std::abs(int(cpu_inputs[at]) - int(cl_inputs[at])));
                    }
        EXPECT_LE(worst, 1) << "feature inputs of the two paths differ";
        float self = 0, cross = 0;
        feature_compare_float(cpu.data(), cpu.data(), 512, 0, &self);
        feature_compare_float(cpu.data(), cl.data(), 512, 0, &cross);
        // The score curve tops out below 100; the two paths must be as close
        // as a feature is to itself.
        EXPECT_GE(cross, 0.99f * self) << "self " << self << " cross " << cross;
        free_feature(f);
    }
}

TEST_F(FeatureExtractor, SharedModelsSiblingAndVersion) {
    const auto c = random_values(2048, 5, 4096);
    const std::string first = write(feature_network(2048, c, 0), "first.wk");
    const std::string second = write(feature_network(5120, random_values(5120, 6, 4096), 0), "second.wk");
    auto *a = static_cast<Feature *>(make(config(first)));
    // A second extractor with another path uses the loaded model.
    auto *b = static_cast<Feature *>(make(config(second)));
    EXPECT_EQ(a->feat_model.get(), b->feat_model.get());
    EXPECT_EQ(Feature::_model_index, 0);
    // The version follows the file's digest; unknown files give v1.1.2.
    EXPECT_STREQ(get_feature_version(config(first)), "v1.1.2");
    {
        FILE *file = std::fopen(first.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::vector<unsigned char> bytes(1 << 20);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
        const auto d = RC4::md5sum(bytes.data(), bytes.size());
        char key[9];
        std::snprintf(key, sizeof key, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
        Feature::_version_map[key] = "v_test";
        EXPECT_STREQ(get_feature_version(config(first)), "v_test");
        Feature::_version_map.erase(key);
    }
    free_feature(b);
    free_feature(a);
    free_feature(nullptr);

    // Sibling over a variant-1 model: scoring index and quant level agree.
    auto *p = static_cast<Feature *>(make(config(second)));
    EXPECT_EQ(Feature::_model_index, 1);
    auto *s = new Feature(p);
    EXPECT_EQ(s->grid, 1u);
    FeatureMetaInfo meta{};
    get_feature_meta_info(&meta);
    EXPECT_EQ(Feature::_model_index, 0);
    EXPECT_EQ(meta.alpha, Feature::m_alpha[0]);
    const float scale = 255.0f / Feature::m_vdiff[0];
    EXPECT_FLOAT_EQ(meta.quant_level, scale * scale);
    EXPECT_EQ(s->work.get(), p->work.get());
    delete s;
    free_feature(p);
}

// A face of a YUV frame: landmarks of the mean shape inside its box.
LANDMARKS frame_face(float cx, float cy, float size) {
    LANDMARKS lm{};
    for (size_t k = 0; k < dqf::kLandmarkCount; ++k)
        lm.points[k] = {cx + size * dqf::kMeanShape81[k].x, cy + size * dqf::kMeanShape81[k].y};
    lm.det_box.rect = {cx - size / 2, cy - size / 2, cx + size / 2, cy + size / 2, 1};
    lm.det_box.head_rect = lm.det_box.rect;
    lm.score = 1;
    return lm;
}

TEST_F(FeatureExtractor, WithoutUsableOpenclTheCpuWarpsServe) {
    // Alignment inputs of 64 x 64 do not fit the OpenCL warp states.
    const std::string model = write(feature_network(2048, {}, 28), "feature.wk");
    const std::string stn = write(stn_network(1, random_values(36, 3, 4096), 64), "stn64.wk");
    FaceImage face;
    auto *f = static_cast<Feature *>(make(config(model, stn.c_str(), 1)));
    EXPECT_FALSE(f->opencl_usable());
    const auto cpu = run_one(*f, face, false);
    bool wrote = true;
    const auto asked_for_opencl = run_one(*f, face, true, &wrote);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(cpu, asked_for_opencl);
    EXPECT_NE(cpu, std::vector<float>(512, 0.0f));
    free_feature(f);
}

TEST_F(FeatureExtractor, PicturesAndFaceHandlesOfTheSameFace) {
    const std::string model = write(feature_network(2048, {}, 28), "feature.wk");
    std::vector<int32_t> corr = random_values(36, 17, 4096);
    const std::string stn = write(stn_network(1, corr), "stn.wk");
    auto *f = static_cast<Feature *>(make(config(model, stn.c_str(), 1)));
    hiSVP_IMAGE_S frame = testimg::make_yuv_frame(320, 240);
    std::vector<LANDMARKS> faces{frame_face(110, 100, 60), frame_face(220, 120, 56)};
    LandmarkResults in{faces.data(), faces.size()};
    FeatureResultsFloat out{};
    cal_feature(f, &in, frame, false, &out);
    ASSERT_EQ(out.size, 2u);
    ASSERT_NE(out.items[0], out.items[1]);
    const std::vector<float> picture0(out.items[0], out.items[0] + 512), picture1(out.items[1], out.items[1] + 512);
    EXPECT_NE(picture0, picture1);
    EXPECT_EQ(f->results[0].size(), 512u);

    // The same face through its face handle (OpenCL warps of the crop).
    std::unique_ptr<FaceHandle> handle(new FaceHandle());
    ASSERT_TRUE(handle->dynamic_crop(frame, frame, faces[0].det_box.rect));
    LANDMARKS in_crop = faces[0];
    for (auto &p : in_crop.points) {
        p.x -= handle->crop_rect.x1;
        p.y -= handle->crop_rect.y1;
    }
    std::vector<LANDMARKS> one{in_crop};
    f->start = 0;
    f->feature_stn_pre(handle, one);
    f->feature_stn_proc();
    f->feature_stn_post();
    f->feature_pre();
    f->feature_proc();
    ASSERT_TRUE(f->feature_post().first);
    const std::vector<float> from_handle = f->results[0];
    float self = 0, cross = 0, other = 0;
    feature_compare_float(picture0.data(), picture0.data(), 512, 0, &self);
    feature_compare_float(picture0.data(), from_handle.data(), 512, 0, &cross);
    feature_compare_float(picture1.data(), from_handle.data(), 512, 0, &other);
    EXPECT_GE(cross, 0.95f * self) << "self " << self << " cross " << cross;
    EXPECT_GT(cross, other) << "the handle's feature is closer to another face";
    handle.reset();
    destroy_svp_image(&frame);
    free_feature(f);
}

// Eight grey 72 x 72 pictures per face; picture k of face i has row 0 values
// (x * (k + 1) + 10 * i) & 0xFF.
std::vector<std::vector<std::string>> patch_files(const std::string &dir, int faces) {
    std::vector<std::vector<std::string>> files(faces);
    for (int i = 0; i < faces; ++i)
        for (int k = 0; k < 8; ++k) {
            cv::Mat m(72, 72, CV_8UC3);
            for (int y = 0; y < 72; ++y)
                for (int x = 0; x < 72; ++x) {
                    const uint8_t v = static_cast<uint8_t>((x * (k + 1) + 10 * i + y * 3) & 0xFF);
                    m.at<cv::Vec3b>(y, x) = {v, v, v};
                }
            files[i].push_back(dir + "/face" + std::to_string(i) + "_" + std::to_string(k) + ".png");
            EXPECT_TRUE(cv::imwrite(files[i].back(), m));
        }
    return files;
}

TEST_F(FeatureExtractor, FileDrivenRuns) {
    const std::string model = write(feature_network(2048, {}, 1), "feature.wk");
    const std::string stn = write(stn_network(1, std::vector<int32_t>(36, 0)), "stn.wk");
    const auto files = patch_files(dir_, 2);
    for (const bool with_stn : {false, true}) {
        SCOPED_TRACE(with_stn);
        auto *f = static_cast<Feature *>(make(config(model, stn.c_str(), with_stn ? 1 : 0)));
        ASSERT_TRUE(with_stn ? f->run_feature(files) : f->run_feature_without_stn(files));
        ASSERT_EQ(f->table.size(), 2u);
        for (int i = 0; i < 2; ++i)
            for (int m = 0; m < 72; ++m)
                ASSERT_EQ(f->table[i][m], float(((m * 1 + 10 * i) & 0xFF) + ((m * 5 + 10 * i) & 0xFF))) << i << " " << m;
        auto broken = files;
        broken[1][3] = dir_ + "/missing.png";
        EXPECT_FALSE(f->run_feature_without_stn(broken));
        EXPECT_TRUE(f->table.empty());
        free_feature(f);
    }
}

TEST_F(FeatureExtractor, NoFacesGiveAnEmptyAnswer) {
    const std::string model = write(feature_network(2048, {}, 0), "feature.wk");
    void *f = make(config(model));
    FeatureResultsFloat out{reinterpret_cast<float **>(8), 3};
    LandmarkResults none{nullptr, 0};
    cal_feature(f, &none, hiSVP_IMAGE_S{}, false, &out);
    EXPECT_EQ(out.items, nullptr);
    EXPECT_EQ(out.size, 0u);
    free_feature(f);
}

using FeatureExtractorDeathTest = FeatureExtractor;

TEST_F(FeatureExtractorDeathTest, ConstructionChecksStopTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    testimg::DeathTestRoot death_root;
    const std::string model = write(feature_network(2048, {}, 0), "feature.wk");
    const std::string narrow = write(feature_network(2048, {}, 0, 64), "narrow.wk");
    FeatureConfig bad_dev = config(model);
    bad_dev.dev_type = 0;
    EXPECT_DEATH(make_feature(&bad_dev), "error at src/daxface/feature:110 Feature");
    FeatureConfig bad_size = config(model);
    bad_size.feature_size = 256;
    EXPECT_DEATH(make_feature(&bad_size), "error at src/daxface/feature:111 Feature");
    FeatureConfig no_path = config(model);
    no_path.model_path = nullptr;
    EXPECT_DEATH(make_feature(&no_path), "error at src/daxface/feature:117 Feature");
    EXPECT_DEATH(make(config(narrow)), "error at src/daxface/feature:168 Feature");
    EXPECT_DEATH(get_feature_version(config(model)), "error at src/daxface/feature:1329 get_feature_version");
    void *f = make(config(model));
    LANDMARKS one{};
    LandmarkResults faces{&one, 1};
    EXPECT_DEATH(cal_feature(f, &faces, hiSVP_IMAGE_S{}, false, nullptr), "error at src/daxface/feature:1403 cal_feature");
    auto files = patch_files(dir_, 1);
    files[0].pop_back();
    EXPECT_DEATH(static_cast<Feature *>(f)->run_feature_without_stn(files), "error at src/daxface/feature:946 feature_pre");
    free_feature(f);
}

}  // namespace
