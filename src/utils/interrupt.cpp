#include "utils/interrupt.hpp"

namespace tarnwick {

namespace {
thread_local InterruptHook t_hook = nullptr;
thread_local uint32_t t_countdown = INTERRUPT_STRIDE;
}  // namespace

InterruptScope::InterruptScope(InterruptHook hook) noexcept : saved_(t_hook) { t_hook = hook; }

InterruptScope::~InterruptScope() { t_hook = saved_; }

bool has_interrupt_hook() noexcept { return t_hook != nullptr; }

void check_interrupt() {
    if (t_hook != nullptr && t_hook()) throw Interrupted();
}

void poll_interrupt() {
    if (t_hook == nullptr || --t_countdown != 0) return;
    t_countdown = INTERRUPT_STRIDE;
    if (t_hook()) throw Interrupted();
}

}  // namespace tarnwick
