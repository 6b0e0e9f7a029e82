// SEED-CBC throughput on 1 MiB buffers: the streaming update alone, and
// EncodeData (copies and padding included), beside OpenSSL's SEED-CBC in the
// same process: first in interleaved rounds (the ratio is OpenSSL's time over
// ours), then as Google Benchmark figures.
#include <benchmark/benchmark.h>
#include <testsupport/side_by_side.h>

#include "openssl_seed.h"
#include "seed_alg.h"
#include "zuvseed.h"

namespace {

constexpr size_t kSize = 1 << 20;

// CBC encryption without padding under a random key and vector.
seed_alg_info cbc_state(std::mt19937 &rng)
{
    Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
    seed_alg_info info;
    SEED_SetAlgInfo(SEED_MODE_CBC, SEED_PAD_NONE, iv.data(), &info);
    SEED_KeySchedule(key.data(), 16, &info);
    return info;
}

void BM_SeedCbcUpdate(benchmark::State &state)
{
    std::mt19937 rng(1);
    seed_alg_info info = cbc_state(rng);
    Bytes data = random_bytes(rng, kSize), out(kSize + 16);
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

void side_by_side()
{
    std::mt19937 rng(4);
    seed_alg_info info = cbc_state(rng);
    Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
    Bytes data = random_bytes(rng, kSize), out(kSize + 64);
    auto update = [&] {
        uint32_t n = 0;
        SEED_EncInit(&info);
        SEED_EncUpdate(&info, data.data(), (int)kSize, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    };
    auto encode = [&] {
        uint32_t out_len = (uint32_t)out.size();
        int in_len = (int)kSize;
        EncodeData(out.data(), &out_len, data.data(), &in_len);
        benchmark::DoNotOptimize(out.data());
    };
    auto openssl = [&] { benchmark::DoNotOptimize(openssl_seed(2, true, key, iv, data, false)); };
    testsupport::side_by_side("SEED_EncUpdate CBC 1 MiB vs OpenSSL EVP", update, openssl, 15, 4, kSize / 1e6,
                              "MB");
    testsupport::side_by_side("EncodeData 1 MiB vs OpenSSL EVP", encode, openssl, 15, 4, kSize / 1e6, "MB");
}

}  // namespace

int main(int argc, char **argv)
{
    side_by_side();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
