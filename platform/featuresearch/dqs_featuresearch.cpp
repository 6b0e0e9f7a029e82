// Feature groups of the feature-search stand-in: features kept end to end
// with their ids, searched by a blocked brute force that reads the stored
// features once per call for the whole batch and keeps a top-k heap per
// query.
#include "dqs_featuresearch.h"
#include "dqs_featuresearch_fault.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

// Stores fixed-size feature rows in memory and scores them against batches of queries. Creating a
// context fixes the number format and score constants; inserts and deletes then keep rows, ids and
// the id index in step. A search ranks rows by signed squared distance and turns only the hits
// left in each heap into scores. Nothing locks a group, so a search must not overlap an insert or
// delete on it.
static_assert(sizeof(DQSFeatureGroupConfig) == 104, "context config layout");
static_assert(offsetof(DQSFeatureGroupConfig, feature_size) == 16, "context config layout");
static_assert(offsetof(DQSFeatureGroupConfig, alpha) == 36, "context config layout");
static_assert(offsetof(DQSFeatureGroupConfig, feature_format) == 48, "context config layout");
static_assert(sizeof(DQSInsertOption) == 8 && sizeof(DQSSearchOption) == 24, "option layouts");
static_assert(sizeof(DQSSearchOutput) == 32, "search output layout");

namespace {

enum class Format { Int8, Float, Uint8 };

// Row r starts at byte r * feature_size of features, has its id in ids[r], and index maps that id
// back to r. Each id occurs once and rows have no gaps, so a change to one container must be
// matched in the others.
struct Group {
    size_t feature_size;
    float alpha, beta;
    Format format;
    std::vector<uint8_t> features;
    std::vector<uint64_t> ids;
    std::unordered_map<uint64_t, size_t> index;
};

// Signed-byte kernel; on x86-64 hosts a clone for AVX2 is picked at load time
// (not under ThreadSanitizer, whose runtime is not up when the resolver runs).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
int32_t distance_int8(const int8_t *x, const int8_t *y, size_t n)
{
    int32_t acc = 0;
    for (size_t i = 0; i < n; i++) {
        int32_t d = int32_t(x[i]) - int32_t(y[i]);
        acc += d * d;
    }
    return acc;
}

// Sum of squared differences of one query against one stored feature.
double distance(const Group &g, const uint8_t *a, const uint8_t *b)
{
    size_t n = g.feature_size;
    if (g.format == Format::Int8) {
        return distance_int8(reinterpret_cast<const int8_t *>(a), reinterpret_cast<const int8_t *>(b), n);
    }
    if (g.format == Format::Uint8) {
        int64_t acc = 0;
        for (size_t i = 0; i < n; i++) {
            int32_t d = int32_t(a[i]) - int32_t(b[i]);
            acc += d * d;
        }
        return double(acc);
    }
    float acc = 0;
    // The Float format is chosen only for sizes divisible by 4, so no bytes are left over. memcpy
    // is used because byte buffers need not be aligned for float.
    for (size_t i = 0; i < n / 4; i++) {
        float x, y;
        memcpy(&x, a + 4 * i, 4);
        memcpy(&y, b + 4 * i, 4);
        acc += (x - y) * (x - y);
    }
    return acc;
}

struct Hit {
    double key; // lower is better; NaN (a feature that is not a number) last
    uint64_t id;
    // The heap needs a strict order, which plain comparison breaks once NaN appears: here 5 sorts
    // before NaN, and two NaN keys compare by id. Equal distances go to the smaller id, so ranking
    // does not depend on row order, which deletes change.
    bool operator<(const Hit &o) const
    {
        const bool nan = std::isnan(key), other_nan = std::isnan(o.key);
        if (nan || other_nan)
            return nan == other_nan ? id < o.id : other_nan;
        return key < o.key || (key == o.key && id < o.id);
    }
};

// Shared by all groups in the process; a nonzero code stays in force until it is set back to 0.
std::atomic<int> g_delete_fault{0};

// Rows of stored features scanned together against every query.
constexpr size_t kBlockRows = 64;

} // namespace

extern "C" {

void dqs_fault_set_delete_code(int code) { g_delete_fault = code; }

int DQS_make_feature_group_context(const DQSFeatureGroupConfig *config, DQSContext *context)
{
    if (config == nullptr || context == nullptr || config->feature_size <= 0)
        return DQS_ERR_PARAM;
    Group *g = new (std::nothrow) Group;
    if (g == nullptr)
        return DQS_ERR_NO_MEMORY;
    g->feature_size = size_t(config->feature_size);
    g->alpha = config->alpha;
    g->beta = config->beta;
    // Code 3 wins whatever the size; otherwise the size decides: 512 bytes are read as 128 floats,
    // 510 as unsigned bytes.
    g->format = config->feature_format == 3 ? Format::Int8
                : g->feature_size % 4 == 0  ? Format::Float
                                            : Format::Uint8;
    *context = g;
    return 0;
}

int DQS_insert_features_to_feature_group(DQSContext context, const void *features, const uint64_t *ids,
                                         int64_t zero, int64_t count, const DQSInsertOption *option)
{
    (void)zero;
    (void)option;
    Group *g = static_cast<Group *>(context);
    if (g == nullptr || count < 0 || (count > 0 && (features == nullptr || ids == nullptr)))
        return DQS_ERR_PARAM;
    const uint8_t *bytes = static_cast<const uint8_t *>(features);
    try {
        for (int64_t i = 0; i < count; i++) {
            const uint8_t *f = bytes + size_t(i) * g->feature_size;
            auto found = g->index.find(ids[i]);
            // A known id has its row overwritten in place, so if one call repeats an id, the last
            // copy stays.
            if (found != g->index.end()) {
                memcpy(&g->features[found->second * g->feature_size], f, g->feature_size);
                continue;
            }
            g->index.emplace(ids[i], g->ids.size());
            g->ids.push_back(ids[i]);
            g->features.insert(g->features.end(), f, f + g->feature_size);
        }
    } catch (const std::bad_alloc &) {
        return DQS_ERR_NO_MEMORY;
    }
    return 0;
}

int DQS_delete_features_from_feature_group(DQSContext context, const uint64_t *ids, int64_t count)
{
    Group *g = static_cast<Group *>(context);
    if (g == nullptr || ids == nullptr || count < 0)
        return DQS_ERR_PARAM;
    if (int fault = g_delete_fault.load())
        return fault;
    int ret = 0;
    for (int64_t i = 0; i < count; i++) {
        auto found = g->index.find(ids[i]);
        // An unknown id does not stop the loop; the other ids are still deleted and the miss is
        // reported at the end. An id repeated in the list is unknown the second time.
        if (found == g->index.end()) {
            ret = DQS_ERR_NOT_FOUND;
            continue;
        }
        size_t at = found->second, last = g->ids.size() - 1;
        g->index.erase(found);
        // The last row fills the hole: deleting 10 from ids 10, 20, 30 leaves 30, 20 with
        // index[30] = 0. This is skipped when the deleted row is the last, as the index assignment
        // would bring the erased id back.
        if (at != last) {
            memcpy(&g->features[at * g->feature_size], &g->features[last * g->feature_size], g->feature_size);
            g->ids[at] = g->ids[last];
            g->index[g->ids[at]] = at;
        }
        g->ids.pop_back();
        g->features.resize(last * g->feature_size);
    }
    return ret;
}

int DQS_search_feature_group(DQSContext context, const void *queries, int64_t batch, int64_t k, void *zero0,
                             void *zero1, const DQSSearchOption *option, DQSSearchOutput *output, float min_score)
{
    (void)zero0;
    (void)zero1;
    (void)option;
    const Group *g = static_cast<const Group *>(context);
    if (g == nullptr || queries == nullptr || output == nullptr || batch <= 0 || k <= 0 ||
        output->scores == nullptr || output->ids == nullptr)
        return DQS_ERR_PARAM;
    const uint8_t *q = static_cast<const uint8_t *>(queries);
    const size_t rows = g->ids.size(), fs = g->feature_size, kk = size_t(k);
    // Ranking by distance; a negative alpha ranks the other way round.
    const double sign = g->alpha >= 0 ? 1.0 : -1.0;
    std::vector<std::vector<Hit>> heaps(static_cast<size_t>(batch));
    for (auto &heap : heaps)
        heap.reserve(kk);
    for (size_t start = 0; start < rows; start += kBlockRows) {
        size_t end = std::min(rows, start + kBlockRows);
        for (size_t b = 0; b < size_t(batch); b++) {
            std::vector<Hit> &heap = heaps[b];
            const uint8_t *query = q + b * fs;
            for (size_t r = start; r < end; r++) {
                Hit hit{sign * distance(*g, query, &g->features[r * fs]), g->ids[r]};
                // The front of the heap is the worst hit kept, so a full heap admits only a better
                // row. With k = 2 and keys 4, 9, 6, the 6 replaces the 9.
                if (heap.size() < kk) {
                    heap.push_back(hit);
                    std::push_heap(heap.begin(), heap.end());
                } else if (hit < heap.front()) {
                    std::pop_heap(heap.begin(), heap.end());
                    heap.back() = hit;
                    std::push_heap(heap.begin(), heap.end());
                }
            }
        }
    }
    for (size_t b = 0; b < size_t(batch); b++) {
        std::vector<Hit> &heap = heaps[b];
        std::sort_heap(heap.begin(), heap.end());
        size_t out = 0;
        for (const Hit &hit : heap) {
            // Applying the sign again restores the plain distance. With alpha 1 and beta -2,
            // distance 2 scores 1 / (1 + e^0) = 0.5 and larger distances score less; a negative
            // alpha reverses that, hence the reversed ranking.
            double d = sign * hit.key;
            float score = float(1.0 / (1.0 + std::exp(double(g->alpha) * d + double(g->beta))));
            if (score < min_score)
                continue;
            output->ids[b * kk + out] = hit.id;
            output->scores[b * kk + out] = score;
            out++;
        }
        // Each query owns k slots, so the output arrays must hold batch * k entries. With k = 5
        // and three hits that pass min_score, slots 3 and 4 get these fillers; the k reported
        // below is the requested one, not the number found.
        for (; out < kk; out++) {
            output->ids[b * kk + out] = UINT64_MAX;
            output->scores[b * kk + out] = 0.0f;
        }
    }
    output->query_count = batch;
    output->k = k;
    return 0;
}

int DQS_get_feature_group_size(DQSContext context, uint64_t *size)
{
    const Group *g = static_cast<const Group *>(context);
    if (g == nullptr || size == nullptr)
        return DQS_ERR_PARAM;
    *size = g->ids.size();
    return 0;
}

int DQS_release(DQSContext context)
{
    delete static_cast<Group *>(context);
    return 0;
}

} // extern "C"
