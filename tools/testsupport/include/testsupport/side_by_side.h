// Side-by-side timing for benchmark programs: a candidate and its reference
// run in alternating rounds in one process, and the report gives each one's
// median time and the median and spread of the per-round speed ratio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct SideBySide {
    double candidate_s = 0;  // median seconds per call
    double reference_s = 0;
    double ratio = 0;  // median of reference time / candidate time (above 1: candidate faster)
    double ratio_min = 0;
    double ratio_max = 0;
};

namespace detail {
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}
inline double seconds_of(const std::function<void()> &f, int calls) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
}
}  // namespace detail

// Runs `rounds` rounds of candidate then reference (each `calls` times after
// one warm-up call of both), prints one line under `label` and returns the
// figures. `per_call` with `unit` (e.g. 1e6 and "MB") adds rates.
inline SideBySide side_by_side(const std::string &label, const std::function<void()> &candidate,
                               const std::function<void()> &reference, int rounds = 15, int calls = 1,
                               double per_call = 0, const char *unit = "") {
    candidate();
    reference();
    std::vector<double> c, r, ratio;
    for (int i = 0; i < rounds; ++i) {
        double tc = detail::seconds_of(candidate, calls);
        double tr = detail::seconds_of(reference, calls);
        c.push_back(tc);
        r.push_back(tr);
        ratio.push_back(tr / tc);
    }
    SideBySide s;
    s.candidate_s = detail::median(c);
    s.reference_s = detail::median(r);
    s.ratio = detail::median(ratio);
    s.ratio_min = *std::min_element(ratio.begin(), ratio.end());
    s.ratio_max = *std::max_element(ratio.begin(), ratio.end());
    std::printf("%-44s candidate %10.3f ms  reference %10.3f ms  ratio ref/cand %.3f (min %.3f max %.3f, %d rounds)",
                label.c_str(), s.candidate_s * 1e3, s.reference_s * 1e3, s.ratio, s.ratio_min, s.ratio_max, rounds);
    if (per_call > 0)
        std::printf("  %.2f vs %.2f %s/s", per_call / s.candidate_s, per_call / s.reference_s, unit);
    std::printf("\n");
    std::fflush(stdout);
    return s;
}

}  // namespace testsupport
