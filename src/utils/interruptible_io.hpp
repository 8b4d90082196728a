#pragma once
// System calls that may wait (on a pipe, a terminal, a stalled reader) and answer interrupts. Python
// installs its signal handlers without SA_RESTART, so a signal makes a waiting call fail with EINTR (or
// cuts a write short); the call is retried only once the interrupt hook has had its say.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "utils/interrupt.hpp"

namespace tarnwick {

/// Whether a retry after a signal first polls the interrupt hook (check_interrupt), which may throw
/// Interrupted. Writes that must run to their end (a failure report, a copy over a truncated file) do not.
enum class Polling { none, interrupts };

/// Runs `call`, a system call that returns -1 and sets errno when it fails, until it does not fail with
/// EINTR; with Polling::interrupts polls the interrupt hook before each retry.
template <class F>
auto retry_on_eintr(F &&call, Polling polling = Polling::interrupts) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
        if (polling == Polling::interrupts) check_interrupt();
    }
}

namespace detail {

/// The loop of write_all over `write_some(p, k)`, which acts as write(2) does (tests give their own).
template <class Write>
size_t write_loop(Write &&write_some, const char *p, size_t n, Polling polling) {
    size_t done = 0;
    while (done < n) {
        // A write into a pipe comes back short when a signal arrives; the next one would wait on.
        if (done > 0 && polling == Polling::interrupts) check_interrupt();
        ssize_t k = retry_on_eintr([&] { return write_some(p + done, n - done); }, polling);
        if (k <= 0) {
            // A write that takes nothing would take nothing again.
            if (k == 0) errno = EIO;
            return done;
        }
        done += static_cast<size_t>(k);
    }
    return done;
}

}  // namespace detail

/// Writes the `n` bytes at `data` to `fd`, retrying after signals and short writes. Returns the number
/// of bytes written: fewer than `n` on failure, with errno set (EIO for a write that wrote nothing).
inline size_t write_all(int fd, const void *data, size_t n, Polling polling) {
    return detail::write_loop([fd](const char *p, size_t k) { return ::write(fd, p, k); },
                              static_cast<const char *>(data), n, polling);
}

/// Console output (progress and status lines, failure reports): all of `text` to `fd`, errors ignored.
inline void write_fd(int fd, std::string_view text, Polling polling) {
    (void)write_all(fd, text.data(), text.size(), polling);
}

}  // namespace tarnwick
