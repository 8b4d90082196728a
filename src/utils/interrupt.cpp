#include "utils/interrupt.hpp"

#include <algorithm>

#include "utils/pool.hpp"

namespace tarnwick {

namespace {
thread_local InterruptHook t_hook = nullptr;
// Work left before the next poll; at or below zero a poll is due.
thread_local int64_t t_work_left = WORK_PER_POLL;
}  // namespace

InterruptScope::InterruptScope(InterruptHook hook) noexcept : saved_(t_hook) { t_hook = hook; }

InterruptScope::~InterruptScope() { t_hook = saved_; }

bool has_interrupt_hook() noexcept { return t_hook != nullptr; }

void check_interrupt() {
    if (t_hook != nullptr && t_hook()) throw Interrupted();
}

void spend_work(uint64_t units) {
    t_work_left -= static_cast<int64_t>(std::min<uint64_t>(units, WORK_PER_POLL));
    if (t_work_left > 0) return;
    t_work_left = WORK_PER_POLL;
    if (in_parallel_loop()) {
        poll_in_loop_item();
    } else {
        check_interrupt();
    }
}

void poll_interrupt() { spend_work(WORK_PER_POLL / INTERRUPT_STRIDE); }

}  // namespace tarnwick
