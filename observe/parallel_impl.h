// parallel_for of observe.h: the items are handed out one at a time from a shared counter, so a thread
// that finishes early takes the next one; which thread computes an item never changes its result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kivor::observe {

// A thread's working memory, each on cache lines of its own: a write by one thread to a line that another
// thread's data shares takes the line away from that thread's cache (false sharing); with the threads'
// ray scratch side by side, every piece a ray stored cost the others a cache miss.
inline constexpr std::size_t kCacheLine = 64;
template <class T>
struct alignas(kCacheLine) PerThread {
    T value;
};

// n doubles, zeroed, with a cache line of room before and after them, so that no other allocation
// shares their lines.
class PaddedBuffer {
public:
    explicit PaddedBuffer(std::size_t n = 0) : store_(n + 2 * kPad, 0.0) {}
    double* data() { return store_.data() + kPad; }
    const double* data() const { return store_.data() + kPad; }
    std::size_t size() const { return store_.size() - 2 * kPad; }

private:
    static constexpr std::size_t kPad = kCacheLine / sizeof(double);
    std::vector<double> store_;
};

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
