#pragma once
// The parts of the binding layer that need no Python headers, so the C++ tests can reach them.

#include <atomic>
#include <cstdint>

namespace tarnwick::py {

/// The borrow word of a Python object whose value can change: 0 free, n >= 1 shared by n calls,
/// all ones while one call holds it exclusively. Only atomic operations touch it, so two calls that
/// race on one object (an interpreter running without its GIL) get a borrow error, never a torn value.
class BorrowWord {
public:
    static constexpr uint64_t EXCLUSIVE = ~uint64_t{0};

    /// Adds one shared borrow unless the word is held exclusively.
    bool try_shared() {
        uint64_t w = word_.load(std::memory_order_relaxed);
        do {
            // A count that would reach all ones would read as exclusive; refuse it instead.
            if (w >= EXCLUSIVE - 1) return false;
        } while (!word_.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    /// Takes the word exclusively, only from free.
    bool try_exclusive() {
        uint64_t expected = 0;
        return word_.compare_exchange_strong(expected, EXCLUSIVE, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release_shared() { word_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() { word_.store(0, std::memory_order_release); }

    uint64_t load() const { return word_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> word_{0};
};

/// A stable 64-bit hash as the interpreter's hash: the same bits read as signed, with -1 (which the
/// interpreter reserves for errors) replaced by -2.
constexpr int64_t python_hash(uint64_t h) {
    auto s = static_cast<int64_t>(h);
    return s == -1 ? -2 : s;
}

}  // namespace tarnwick::py
