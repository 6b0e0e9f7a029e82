// Benchmarks of the base layer: a filtered and a printed log call, hash
// insert and lookup at 10^5 keys, and the resident memory of one table.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bl_debug.h"
#include "bl_hash_table.h"
#include "bl_thread_info.h"

namespace {

// Points descriptor 1 at /dev/null while a benchmark runs.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(1))
    {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout()
    {
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

std::vector<std::string> make_keys(size_t count)
{
    std::vector<std::string> keys;
    keys.reserve(count);
    for (size_t i = 0; i < count; i++)
        keys.push_back("track_" + std::to_string(i * 2654435761u % 1000003u) + "_" + std::to_string(i));
    return keys;
}

constexpr size_t kKeys = 100000;

long resident_kib()
{
    long pages_total = 0, pages_resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    if (fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2)
        pages_resident = -1;
    fclose(statm);
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory added by one table: empty, and after 10^5 keys. Registered
// first, so that no earlier benchmark has left freed heap behind.
void BM_HashTableResident(benchmark::State &state)
{
    std::vector<std::string> keys = make_keys(kKeys);
    long empty_kib = 0, full_kib = 0;
    for (auto _ : state) {
        long before = resident_kib();
        bl_hash_table *table = bl_hash_table_new();
        empty_kib = resident_kib() - before;
        for (const std::string &key : keys)
            bl_hash_table_put2(table, key.c_str(), nullptr, nullptr);
        full_kib = resident_kib() - before;
        bl_hash_table_delete(table);
    }
    state.counters["empty_table_KiB"] = static_cast<double>(empty_kib);
    state.counters["table_1e5_keys_KiB"] = static_cast<double>(full_kib);
}
BENCHMARK(BM_HashTableResident)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LogFiltered(benchmark::State &state)
{
    bl_dbg_thr_init(nullptr);
    bl_dbg_allmodes_level_set(2);
    for (auto _ : state)
        benchmark::DoNotOptimize(bl_dbg_module_printf(BL_MOD_CAPTURE, 4, "%s:%s(%d): FUNC BEGIN\n", "bench", __func__,
                                                      __LINE__));
}
BENCHMARK(BM_LogFiltered);

void BM_LogPrinted(benchmark::State &state)
{
    bl_dbg_thr_init(nullptr);
    bl_dbg_allmodes_level_set(2);
    QuietStdout quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(bl_dbg_module_printf(BL_MOD_CAPTURE, 1, "%s:%s(%d): frame %d face %d score %f\n",
                                                      "bench", __func__, __LINE__, 12345, 7, 0.875));
}
BENCHMARK(BM_LogPrinted);


void BM_HashInsert(benchmark::State &state)
{
    std::vector<std::string> keys = make_keys(kKeys);
    for (auto _ : state) {
        bl_hash_table *table = bl_hash_table_new();
        for (const std::string &key : keys)
            bl_hash_table_put2(table, key.c_str(), nullptr, nullptr);
        state.PauseTiming();
        bl_hash_table_delete(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_HashInsert)->Unit(benchmark::kMillisecond);

void BM_HashLookup(benchmark::State &state)
{
    std::vector<std::string> keys = make_keys(kKeys);
    bl_hash_table *table = bl_hash_table_new();
    for (const std::string &key : keys)
        bl_hash_table_put2(table, key.c_str(), nullptr, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bl_hash_table_get(table, keys[i].c_str()));
        if (++i == kKeys)
            i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    bl_hash_table_delete(table);
}
BENCHMARK(BM_HashLookup);

} // namespace

BENCHMARK_MAIN();
