// parallel_for of observe.h: the items are handed out one at a time from a shared counter, so a thread
// that finishes early takes the next one; which thread computes an item never changes its result.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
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
    // The first failure of an item (an allocation that fails) ends the loop and is thrown on the calling
    // thread once every thread has stopped.
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&](int t) {
        try {
            for (long i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i, t);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
            next.store(n);
        }
    };
    const int nt = int(std::min<long>(threads, n));
    std::vector<std::thread> pool;
    pool.reserve(std::size_t(nt - 1));
    // A thread that cannot be started (no memory left for its stack) leaves its share to the others.
    for (int t = 1; t < nt; ++t) {
        try {
            pool.emplace_back(work, t);
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0);
    for (auto& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kivor::observe
