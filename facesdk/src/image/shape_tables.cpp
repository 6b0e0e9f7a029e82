// The 81-point mean face shape (frontal, centred, unit scale, y down) and
// the landmark index groups built on it.
#include "image/shape_tables.h"

namespace dqf {

const Point2f kMeanShape81[kLandmarkCount] = {
    {0.003335515f, 0.4546655f},  // 0 chin
    {-0.38537258f, -0.16585241f},  // 1 contour, image-left
    {-0.38468754f, -0.076957725f},  // 2 contour, image-left
    {-0.37735987f, 0.010273099f},  // 3 contour, image-left
    {-0.3618491f, 0.09760655f},  // 4 contour, image-left
    {-0.3356331f, 0.1823677f},  // 5 contour, image-left
    {-0.2943297f, 0.2602867f},  // 6 contour, image-left
    {-0.2385633f, 0.32851738f},  // 7 contour, image-left
    {-0.17177597f, 0.38738066f},  // 8 contour, image-left
    {-0.09381092f, 0.43537232f},  // 9 contour, image-left
    {0.38280812f, -0.17067416f},  // 10 contour, image-right
    {0.38385817f, -0.08257273f},  // 11 contour, image-right
    {0.37831745f, 0.0044865f},  // 12 contour, image-right
    {0.3647165f, 0.09158654f},  // 13 contour, image-right
    {0.3407263f, 0.17654416f},  // 14 contour, image-right
    {0.30121902f, 0.2546648f},  // 15 contour, image-right
    {0.2466596f, 0.3236687f},  // 16 contour, image-right
    {0.18041562f, 0.38405496f},  // 17 contour, image-right
    {0.10274004f, 0.4334431f},  // 18 contour, image-right
    {-0.17969973f, -0.14400873f},  // 19 eye, image-left
    {-0.25260547f, -0.16569448f},  // 20 eye, image-left
    {-0.21994087f, -0.15101598f},  // 21 eye, image-left
    {-0.13870704f, -0.14753667f},  // 22 eye, image-left
    {-0.17607383f, -0.17284541f},  // 23 eye, image-left
    {-0.10195022f, -0.1542061f},  // 24 eye, image-left
    {-0.17716727f, -0.19470844f},  // 25 eye, image-left
    {-0.2186565f, -0.18762425f},  // 26 eye, image-left
    {-0.13479741f, -0.18325599f},  // 27 eye, image-left
    {-0.3104055f, -0.24767f},  // 28 eyebrow, image-left
    {-0.25800994f, -0.2545286f},  // 29 eyebrow, image-left
    {-0.20102899f, -0.25687477f},  // 30 eyebrow, image-left
    {-0.14242496f, -0.2517739f},  // 31 eyebrow, image-left
    {-0.08300264f, -0.25180718f},  // 32 eyebrow, image-left
    {-0.2640328f, -0.29077056f},  // 33 eyebrow, image-left
    {-0.20205073f, -0.2999267f},  // 34 eyebrow, image-left
    {-0.13759601f, -0.28938165f},  // 35 eyebrow, image-left
    {-0.14617527f, 0.20184062f},  // 36 mouth
    {-0.00079109607f, 0.28325668f},  // 37 mouth
    {-0.07506224f, 0.22532976f},  // 38 mouth
    {-0.10924911f, 0.24193083f},  // 39 mouth
    {-0.06442596f, 0.27165392f},  // 40 mouth
    {0.074502334f, 0.22367884f},  // 41 mouth
    {0.10907109f, 0.24085584f},  // 42 mouth
    {0.061826523f, 0.27129918f},  // 43 mouth
    {-0.0006870344f, 0.23579423f},  // 44 mouth
    {0.14496231f, 0.19943082f},  // 45 mouth
    {-0.0007661288f, 0.20646763f},  // 46 mouth
    {-0.03622511f, 0.17030565f},  // 47 mouth
    {-0.094760016f, 0.18237461f},  // 48 mouth
    {-0.073143005f, 0.2014584f},  // 49 mouth
    {0.034245465f, 0.16962485f},  // 50 mouth
    {0.092328705f, 0.18125096f},  // 51 mouth
    {0.07227536f, 0.20062567f},  // 52 mouth
    {-0.00088608084f, 0.17726037f},  // 53 mouth
    {-0.056444105f, -0.1524999f},  // 54 nose
    {-0.086926386f, -0.008176721f},  // 55 nose
    {-0.060678493f, 0.08436917f},  // 56 nose
    {-0.0008724636f, 0.10207064f},  // 57 nose
    {0.054987468f, -0.15224591f},  // 58 nose
    {0.082748614f, -0.008996932f},  // 59 nose
    {0.058652587f, 0.083851196f},  // 60 nose
    {-0.1131951f, 0.054872904f},  // 61 nose
    {0.108700804f, 0.055573504f},  // 62 nose
    {-0.0018245362f, 0.035716444f},  // 63 nose
    {0.18105844f, -0.14440633f},  // 64 eye, image-right
    {0.09898541f, -0.15427084f},  // 65 eye, image-right
    {0.13789871f, -0.14751104f},  // 66 eye, image-right
    {0.21885069f, -0.15240149f},  // 67 eye, image-right
    {0.17360072f, -0.17356136f},  // 68 eye, image-right
    {0.24912095f, -0.1666739f},  // 69 eye, image-right
    {0.17630409f, -0.19509713f},  // 70 eye, image-right
    {0.13339953f, -0.1842746f},  // 71 eye, image-right
    {0.21688256f, -0.18762366f},  // 72 eye, image-right
    {0.08138199f, -0.25435668f},  // 73 eyebrow, image-right
    {0.14377828f, -0.25324357f},  // 74 eyebrow, image-right
    {0.20395204f, -0.2581811f},  // 75 eyebrow, image-right
    {0.2578974f, -0.25611755f},  // 76 eyebrow, image-right
    {0.3070607f, -0.2497101f},  // 77 eyebrow, image-right
    {0.1385115f, -0.29249424f},  // 78 eyebrow, image-right
    {0.20280606f, -0.30229458f},  // 79 eyebrow, image-right
    {0.26305747f, -0.29198727f},  // 80 eyebrow, image-right
};

const std::vector<size_t> all_indices = [] {
    std::vector<size_t> v;
    for (size_t k = 0; k < kLandmarkCount; ++k)
        v.push_back(k);
    return v;
}();
const std::vector<size_t> left_eye_indices = {19, 20, 21, 22, 23, 24, 25, 26, 27};
const std::vector<size_t> mouth_indices = {36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53};
const std::vector<size_t> nose_indices = {54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
const std::vector<size_t> right_eye_indices = {64, 65, 66, 67, 68, 69, 70, 71, 72};
const std::vector<size_t> lower_contour_indices = {3, 4, 5, 6, 7, 8, 9, 0, 18, 17, 16, 15, 14, 13, 12};

}  // namespace dqf
