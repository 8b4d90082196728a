#include "utils/interruptible_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>

#include "utils/pool.hpp"

namespace tarnwick {

namespace {

// How long a worker's console write waits between two looks at its loop: far below what Ctrl-C may take.
constexpr int WORKER_WAIT_MS = 10;

template <class Write>
size_t write_while_taken(Write &&write_some, const char *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = write_some(data + done, n - done);
        if (k == -1 && errno == EINTR) continue;
        if (k <= 0) break;
        done += static_cast<size_t>(k);
    }
    return done;
}

// Whether a write to the file of `st` may wait on another process: a pipe, a terminal or a socket.
bool may_wait(int fd, const struct stat &st) noexcept {
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(fd) == 1;
}

// A file description of our own for the pipe or terminal `fd`, which does not wait; -1 when it cannot be had.
// O_NONBLOCK on the shared description would reach every process that shares it (the shell that started this
// one), even for a moment; our own reaches the same pipe or terminal, and a terminal stopped with Ctrl-S answers
// it EAGAIN.
int own_nonblocking(int fd) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A worker's console write: it hears of no signal, so it waits in poll(2) a little at a time, and drops the rest
// once the loop's caller was interrupted.
void write_on_worker(int fd, const char *data, size_t n) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const bool socket = S_ISSOCK(st.st_mode);
    const int own = !may_wait(fd, st) ? -1 : socket ? fd : own_nonblocking(fd);
    if (own < 0) {
        // A file takes its bytes without waiting on anyone; a terminal that this process may no longer open gets
        // them as anywhere else.
        (void)write_all(fd, data, n, Polling::none);
        return;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t k = socket ? ::send(fd, data + done, n - done, MSG_DONTWAIT) : ::write(own, data + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        pollfd ready{own, POLLOUT, 0};
        (void)::poll(&ready, 1, WORKER_WAIT_MS);
        try {
            poll_in_loop_item();
        } catch (const Interrupted &) {
            break;
        }
    }
    if (!socket) ::close(own);
}

}  // namespace

size_t write_at_once(int fd, const char *data, size_t n) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    if (!may_wait(fd, st)) {
        // A file or a device such as /dev/null; a description of our own would have an offset of its own.
        return write_while_taken([fd](const char *p, size_t k) { return ::write(fd, p, k); }, data, n);
    }
    if (S_ISSOCK(st.st_mode)) {
        return write_while_taken([fd](const char *p, size_t k) { return ::send(fd, p, k, MSG_DONTWAIT); }, data, n);
    }
    // A terminal that this process may no longer open is not written to.
    const int own = own_nonblocking(fd);
    if (own < 0) return 0;
    const size_t done = write_while_taken([own](const char *p, size_t k) { return ::write(own, p, k); }, data, n);
    ::close(own);
    return done;
}

void write_fd(int fd, std::string_view text, Polling polling) {
    if (!has_interrupt_hook() && in_parallel_loop()) {
        write_on_worker(fd, text.data(), text.size());
        return;
    }
    (void)detail::console_write([fd](const char *p, size_t k) { return ::write(fd, p, k); },
                                [fd](const char *p, size_t k) { return write_at_once(fd, p, k); }, text.data(),
                                text.size(), polling);
}

}  // namespace tarnwick
