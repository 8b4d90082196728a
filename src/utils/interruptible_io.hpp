#pragma once
// System calls of the file readers and writers that may wait on a pipe, answering interrupts. Python
// installs its signal handlers without SA_RESTART, so a signal makes a waiting call fail with EINTR (or
// cuts a write short); the call is retried only once the interrupt hook has had its say.

#include <cerrno>
#include <cstddef>

#include "utils/interrupt.hpp"

namespace tarnwick {

/// Runs `call`, a system call that returns -1 and sets errno when it fails, until it does not fail with
/// EINTR; polls the interrupt hook (check_interrupt) before each retry.
template <class F>
auto retry_on_eintr(F &&call) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
        check_interrupt();
    }
}

/// Writes the `n` bytes at `data` to `fd`, polling the interrupt hook before each retry, also after a
/// short write. Returns the number of bytes written: fewer than `n` on failure, with errno set (EIO for a
/// write that wrote nothing).
size_t write_all(int fd, const void *data, size_t n);

}  // namespace tarnwick
