// Lines per second of the metadata line conversion (the work of to_json,
// which runs it without the interpreter lock) on one and on eight threads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "meta_json.h"

namespace {

std::string typical_line(int objects)
{
    std::string line = "1567147266164000:53172";
    for (int i = 0; i < objects; ++i)
        line += ",person:0.00000:0.00266:0.30191:0.99400:0.68:" + std::to_string(i) +
                ":0.00000:0.00370:0.32917:0.99444:0.41166";
    return line;
}

void BM_json_serialize(benchmark::State &state)
{
    const std::string line = typical_line(static_cast<int>(state.range(0)));
    std::vector<char> buffer(META_JSON_BUFFER_SIZE);
    for (auto _ : state) {
        buffer[0] = '\0';
        benchmark::DoNotOptimize(json_serialize_n("rtsp://192.168.0.10:554/stream1", line.c_str(),
                                                  buffer.data(), buffer.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_json_serialize)->Arg(1)->Arg(10)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
