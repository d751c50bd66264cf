// parallel_for of observe.h: the items are handed out one at a time from a shared counter, so a thread
// that finishes early takes the next one; which thread computes an item never changes its result.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kivor::observe {

template <class F>
void parallel_for(long n, int threads, F fn) {
    if (threads <= 1 || n <= 1) {
        for (long i = 0; i < n; ++i) fn(i, 0);
        return;
    }
    std::atomic<long> next{0};
    auto work = [&](int t) {
        for (long i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i, t);
    };
    const int nt = int(std::min<long>(threads, n));
    std::vector<std::thread> pool;
    pool.reserve(std::size_t(nt - 1));
    for (int t = 1; t < nt; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& th : pool) th.join();
}

}  // namespace kivor::observe
