// Searches racing a writer: the writer inserts churn faces 0..n-1 in order
// and deletes them in reverse, so the group always holds the stable faces
// and a prefix of the churn faces (state m: churn faces 0..m-1). Every
// result must be a consistent snapshot: for one state m, every row equal
// to the first k columns of that row in a lone search of state m.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace search_race {

// A search result copied out: batch rows of k entries.
struct Rows {
    uint64_t batch = 0, k = 0;
    std::vector<uint64_t> ids;
    std::vector<float> scores;
};

struct Calls {
    std::function<void(int)> insert_churn, delete_churn;
    // One search of the fixed queries; false (with a message) when the call
    // failed or its result is malformed beyond its ids and scores.
    std::function<bool(Rows &, std::string &)> search;
};

inline bool is_prefix_of(const Rows &got, const Rows &lone)
{
    if (got.batch != lone.batch || got.k > lone.k)
        return false;
    for (uint64_t i = 0; i < got.batch; i++)
        for (uint64_t j = 0; j < got.k; j++)
            if (got.ids[i * got.k + j] != lone.ids[i * lone.k + j] ||
                got.scores[i * got.k + j] != lone.scores[i * lone.k + j])
                return false;
    return true;
}

// Lone searches of every state, then `threads` searchers of `searches`
// calls each beside the writer. Leaves the group in state 0.
inline void run(const Calls &calls, int churn, int threads, int searches)
{
    std::vector<Rows> lone(size_t(churn) + 1);
    for (int m = 0; m <= churn; m++) {
        std::string why;
        ASSERT_TRUE(calls.search(lone[m], why)) << "state " << m << ": " << why;
        if (m < churn)
            calls.insert_churn(m);
    }
    for (int m = churn - 1; m >= 0; m--)
        calls.delete_churn(m);
    for (int m = 1; m <= churn; m++)
        ASSERT_GT(lone[m].k, lone[m - 1].k) << "every state must show in k";

    std::atomic<bool> stop{false}, started{false};
    std::atomic<int> passes{0};
    std::thread writer([&] {
        started = true;
        while (!stop.load()) {
            for (int i = 0; i < churn; i++)
                calls.insert_churn(i);
            for (int i = churn - 1; i >= 0; i--)
                calls.delete_churn(i);
            passes++;
        }
    });
    std::vector<std::thread> searchers;
    std::vector<std::string> faults(static_cast<size_t>(threads));
    for (int t = 0; t < threads; t++) {
        searchers.emplace_back([&, t] {
            while (!started.load())
                std::this_thread::yield();
            for (int s = 0; s < searches && faults[t].empty(); s++) {
                Rows got;
                std::string why;
                if (!calls.search(got, why)) {
                    faults[t] = "search " + std::to_string(s) + ": " + why;
                    break;
                }
                bool consistent = false;
                for (const Rows &state : lone)
                    consistent = consistent || (got.k >= lone[0].k && is_prefix_of(got, state));
                if (!consistent)
                    faults[t] = "search " + std::to_string(s) + ": k " + std::to_string(got.k) +
                                ", rows of no state of the group";
            }
        });
    }
    for (auto &s : searchers)
        s.join();
    stop = true;
    writer.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(faults[t], "") << "searcher " << t;
    EXPECT_GT(passes.load(), 0);
}

} // namespace search_race
