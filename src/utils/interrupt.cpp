#include "utils/interrupt.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "utils/panic.hpp"
#include "utils/pool.hpp"

namespace tarnwick {

namespace {
// This thread's hook, whether it asked the call of the innermost scope to stop, and the process binding of that
// call: one thread-local, as every call from Python begins and ends a scope.
struct CallState {
    InterruptHook hook = nullptr;
    bool stopping = false;
    const ProcessBoundScope *bound = nullptr;
};
thread_local CallState t_call;
// Work left before the next poll; at or below zero a poll is due.
thread_local int64_t t_work_left = WORK_PER_POLL;
}  // namespace

InterruptScope::InterruptScope(InterruptHook hook) noexcept
    : saved_(t_call.hook), saved_stopping_(t_call.stopping), saved_bound_(t_call.bound) {
    t_call = {hook, false, nullptr};
}

InterruptScope::~InterruptScope() { t_call = {saved_, saved_stopping_, saved_bound_}; }

bool has_interrupt_hook() noexcept { return t_call.hook != nullptr; }

bool hook_asks_to_stop() noexcept {
    if (t_call.hook == nullptr || !t_call.hook()) return false;
    t_call.stopping = true;
    return true;
}

bool call_interrupted() noexcept { return t_call.stopping; }

ProcessBoundScope::ProcessBoundScope(std::string message)
    : message_(std::move(message)), owner_(::getpid()), saved_(t_call.bound) {
    t_call.bound = this;
}

ProcessBoundScope::~ProcessBoundScope() { t_call.bound = saved_; }

void check_interrupt() {
    if (t_call.hook == nullptr) return;
    if (hook_asks_to_stop()) throw Interrupted();
    // A fork made by another thread leaves this one behind: only its own hook brings it into a child.
    const ProcessBoundScope *bound = t_call.bound;
    if (bound != nullptr && ::getpid() != bound->owner_) panic(bound->message_);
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
