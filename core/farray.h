// Fixed-capacity arrays with 1-based (or offset) index ranges.
//
// All model data live in arrays whose size is a build-time capacity. `FArray<T, N1, N2, ...>` is indexed
// a(i1, i2, ...) with every index running from 1 to its extent and the first index fastest in memory;
// `OArray<T, Lo, Hi>` is a one-dimensional array indexed Lo..Hi (used for the grids with ghost points).
// Both are plain aggregates (zero-filled when they have static storage) and never allocate.
//
// With KIVOR_BOUNDS_CHECK defined (test and sanitizer builds) every index is checked and an index outside
// the capacity aborts with a message naming it; release builds do no checking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kivor {

[[noreturn]] inline void index_out_of_range(int dim, int value, int lo, int hi) {
    std::fprintf(stderr, "KIVOR internal error: index %d of dimension %d outside %d..%d\n", value, dim + 1, lo,
                 hi);
    std::abort();
}

template <class T, int... Ext>
class FArray {
public:
    static constexpr int rank = sizeof...(Ext);
    static constexpr std::array<int, rank> extents{Ext...};
    static constexpr std::size_t total = (std::size_t(Ext) * ...);

    template <class... I>
    T& operator()(I... idx) {
        return data_[offset(idx...)];
    }
    template <class... I>
    const T& operator()(I... idx) const {
        return data_[offset(idx...)];
    }

    // Linear position of element (i1, i2, ...): (i1-1) + N1*((i2-1) + N2*(...)), computed as one sum over
    // compile-time strides: straight-line code of a few instructions, where a loop over the dimensions
    // compiled at -O2 to a real loop through the stack on every array access.
    template <class... I>
    static std::size_t offset(I... idx) {
        static_assert(sizeof...(I) == rank, "wrong number of indices");
#ifdef KIVOR_BOUNDS_CHECK
        check(std::index_sequence_for<I...>{}, idx...);
#endif
        return sum_offset(std::index_sequence_for<I...>{}, idx...);
    }

    // Pointer to element (i1, i2, ...), for routines that take a contiguous slice by its first element.
    template <class... I>
    T* at(I... idx) {
        return &data_[offset(idx...)];
    }
    template <class... I>
    const T* at(I... idx) const {
        return &data_[offset(idx...)];
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    static constexpr std::size_t size() { return total; }
    void fill(const T& v) {
        for (auto& x : data_) x = v;
    }

private:
    static constexpr std::array<std::size_t, rank> strides = [] {
        std::array<std::size_t, rank> st{};
        std::size_t stride = 1;
        for (int k = 0; k < rank; ++k) {
            st[k] = stride;
            stride *= std::size_t(extents[k]);
        }
        return st;
    }();

    template <std::size_t... K, class... I>
    static std::size_t sum_offset(std::index_sequence<K...>, I... idx) {
        return ((std::size_t(std::ptrdiff_t(idx) - 1) * strides[K]) + ...);
    }
#ifdef KIVOR_BOUNDS_CHECK
    template <std::size_t... K, class... I>
    static void check(std::index_sequence<K...>, I... idx) {
        ((int(idx) < 1 || int(idx) > extents[K] ? index_out_of_range(int(K), int(idx), 1, extents[K]) : void()),
         ...);
    }
#endif

    T data_[total];
};

template <class T, int Lo, int Hi>
class OArray {
public:
    static constexpr int lo = Lo;
    static constexpr int hi = Hi;
    T& operator()(int i) {
#ifdef KIVOR_BOUNDS_CHECK
        if (i < Lo || i > Hi) index_out_of_range(0, i, Lo, Hi);
#endif
        return data_[i - Lo];
    }
    const T& operator()(int i) const {
#ifdef KIVOR_BOUNDS_CHECK
        if (i < Lo || i > Hi) index_out_of_range(0, i, Lo, Hi);
#endif
        return data_[i - Lo];
    }
    // Pointer to element i, for routines that take a table by its first element (hunt, integrate).
    T* at(int i) { return &(*this)(i); }
    const T* at(int i) const { return &(*this)(i); }
    static constexpr std::size_t size() { return std::size_t(Hi - Lo + 1); }

private:
    T data_[Hi - Lo + 1];
};

}  // namespace kivor
