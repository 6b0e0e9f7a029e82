// Hand-over latency of Buffer between two threads: a record goes producer to
// consumer and straight back; one-way latency is half the round trip
// ("one_way_us"). Blocking takes and the stage threads' timed polls.
#include "pipeline/buffers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

struct Token {
    uint64_t value;
};

template <bool kPoll>
void BM_BufferRoundTrip(benchmark::State &state) {
    Buffer<Token, 256> there, back;
    std::thread echo([&] {
        for (;;) {
            std::unique_ptr<Token> t = kPoll ? there.consumer_nonblock(true) : there.consumer();
            if (!t) {
                if (kPoll)
                    continue;  // the poll timed out
                return;
            }
            if (t->value == UINT64_MAX)
                return;
            back.producer(std::move(t));
        }
    });
    uint64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        there.producer(std::make_unique<Token>(Token{n++}));
        std::unique_ptr<Token> t = back.consumer();
        benchmark::DoNotOptimize(t);
    }
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    there.producer(std::make_unique<Token>(Token{UINT64_MAX}));
    echo.join();
    state.counters["one_way_us"] = elapsed.count() / (2.0 * static_cast<double>(state.iterations()));
}

BENCHMARK_TEMPLATE(BM_BufferRoundTrip, false)->Name("BM_BufferRoundTrip/blocking")->UseRealTime();
BENCHMARK_TEMPLATE(BM_BufferRoundTrip, true)->Name("BM_BufferRoundTrip/timed_poll")->UseRealTime();

// Throughput with a full pipeline stage: one producer streams, one consumer drains.
void BM_BufferStream(benchmark::State &state) {
    Buffer<Token, 256> b;
    std::thread consumer([&] {
        while (b.consumer())
            ;
    });
    for (auto _ : state)
        b.producer(std::make_unique<Token>(Token{1}));
    b.set_runout();
    b.invoke_all();
    consumer.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BufferStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
