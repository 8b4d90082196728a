#pragma once
// Reader-writer spin lock of the gate registry: bit 0 writer, bit 1 upgradeable reader, readers count
// in steps of 4. Readers never wait for a waiting writer.

#include <atomic>
#include <cstdint>
#include <thread>

namespace tarnwick {

inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

class RwSpinLock {
public:
    void lock_shared() {
        for (;;) {
            uint64_t prev = word_.fetch_add(READER, std::memory_order_acquire);
            if ((prev & (WRITER | UPGRADED)) == 0) return;
            word_.fetch_sub(READER, std::memory_order_release);
            spin_hint();
        }
    }
    void unlock_shared() { word_.fetch_sub(READER, std::memory_order_release); }
    void lock() {
        for (;;) {
            uint64_t expected = 0;
            if (word_.compare_exchange_weak(expected, WRITER, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            spin_hint();
        }
    }
    void unlock() { word_.fetch_and(~(WRITER | UPGRADED), std::memory_order_release); }

private:
    static constexpr uint64_t WRITER = 1, UPGRADED = 2, READER = 4;
    std::atomic<uint64_t> word_{0};
};

}  // namespace tarnwick
