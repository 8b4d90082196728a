#pragma once
// A growable list of trivially copyable values with room for N of them inside the object. Short lists
// cost no allocation; a longer one lives in one heap block whose capacity follows from the length (the
// next power of two), so the object holds only its 32-bit length and the inline bytes, which hold the
// block's address once the list has spilled. Lists of millions of small records stay compact.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "utils/panic.hpp"

namespace tarnwick {

template <class T, size_t N>
class InlineVec {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(N * sizeof(T) >= sizeof(T *), "the inline bytes must hold the heap block's address");

public:
    InlineVec() = default;
    /// `n` elements, not yet written: fill them through data().
    explicit InlineVec(size_t n) {
        if (n > UINT32_MAX) panic(fmt::format("An inline list holds at most {} elements", UINT32_MAX));
        if (n > N) set_heap(static_cast<T *>(::operator new(capacity_for(n) * sizeof(T))));
        len_ = static_cast<uint32_t>(n);
    }
    InlineVec(const InlineVec &o) : len_(o.len_) {
        if (o.spilled()) {
            set_heap(static_cast<T *>(::operator new(capacity_for(len_) * sizeof(T))));
            std::memcpy(heap(), o.heap(), len_ * sizeof(T));
        } else {
            std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        }
    }
    InlineVec(InlineVec &&o) noexcept : len_(o.len_) {
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        o.len_ = 0;
    }
    InlineVec &operator=(const InlineVec &o) {
        if (this != &o) *this = InlineVec(o);
        return *this;
    }
    InlineVec &operator=(InlineVec &&o) noexcept {
        if (this != &o) {
            release();
            len_ = o.len_;
            std::memcpy(bytes_, o.bytes_, sizeof bytes_);
            o.len_ = 0;
        }
        return *this;
    }
    ~InlineVec() { release(); }

    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    T *data() { return spilled() ? heap() : reinterpret_cast<T *>(bytes_); }
    const T *data() const { return spilled() ? heap() : reinterpret_cast<const T *>(bytes_); }
    T *begin() { return data(); }
    T *end() { return data() + len_; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + len_; }
    T &operator[](size_t i) { return data()[i]; }
    const T &operator[](size_t i) const { return data()[i]; }
    const T &front() const { return data()[0]; }
    const T &back() const { return data()[len_ - 1]; }

    void push_back(T x) {
        if (len_ < N) {
            reinterpret_cast<T *>(bytes_)[len_++] = x;
            return;
        }
        if (len_ == UINT32_MAX) panic(fmt::format("An inline list holds at most {} elements", UINT32_MAX));
        if (len_ == N || std::has_single_bit(len_)) {
            // Full: the inline room, or a block whose capacity is the length itself.
            T *grown = static_cast<T *>(::operator new(capacity_for(len_ + 1) * sizeof(T)));
            std::memcpy(grown, data(), len_ * sizeof(T));
            release();
            set_heap(grown);
        }
        heap()[len_++] = x;
    }

private:
    static size_t capacity_for(size_t len) { return len <= N ? N : std::bit_ceil(len); }
    bool spilled() const { return len_ > N; }
    T *heap() const {
        T *p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    void set_heap(T *p) { std::memcpy(bytes_, &p, sizeof p); }
    void release() {
        if (spilled()) ::operator delete(heap());
    }

    uint32_t len_ = 0;
    alignas(T) unsigned char bytes_[N * sizeof(T)] = {};
};

}  // namespace tarnwick
