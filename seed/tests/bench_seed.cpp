// SEED-CBC throughput on 1 MiB buffers: the streaming update alone, and
// EncodeData (work buffers, copies and padding included), beside OpenSSL's
// SEED-CBC in the same process.
#include <benchmark/benchmark.h>

#include "openssl_seed.h"
#include "seed_alg.h"
#include "zuvseed.h"

namespace {

constexpr size_t kSize = 1 << 20;

void BM_SeedCbcUpdate(benchmark::State &state)
{
    std::mt19937 rng(1);
    Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
    Bytes data = random_bytes(rng, kSize), out(kSize + 16);
    seed_alg_info info;
    SEED_SetAlgInfo(SEED_MODE_CBC, SEED_PAD_NONE, iv.data(), &info);
    SEED_KeySchedule(key.data(), 16, &info);
    for (auto _ : state) {
        uint32_t n = 0;
        SEED_EncInit(&info);
        SEED_EncUpdate(&info, data.data(), (int)kSize, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}
BENCHMARK(BM_SeedCbcUpdate);

void BM_EncodeData(benchmark::State &state)
{
    std::mt19937 rng(2);
    Bytes data = random_bytes(rng, kSize), out(kSize + 64);
    for (auto _ : state) {
        uint32_t out_len = (uint32_t)out.size();
        int in_len = (int)kSize;
        EncodeData(out.data(), &out_len, data.data(), &in_len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}
BENCHMARK(BM_EncodeData);

void BM_OpensslSeedCbc(benchmark::State &state)
{
    std::mt19937 rng(3);
    Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), data = random_bytes(rng, kSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(openssl_seed(2, true, key, iv, data, false));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}
BENCHMARK(BM_OpensslSeedCbc);

}  // namespace

BENCHMARK_MAIN();
