#include "utils/interruptible_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>

namespace tarnwick {

namespace {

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

}  // namespace

size_t write_at_once(int fd, const char *data, size_t n) noexcept {
    struct stat st {};
    size_t done = 0;
    if (::fstat(fd, &st) != 0) {
        // Nothing to write to.
    } else if (S_ISSOCK(st.st_mode)) {
        done = write_while_taken([fd](const char *p, size_t k) { return ::send(fd, p, k, MSG_DONTWAIT); }, data, n);
    } else if (S_ISFIFO(st.st_mode) || ::isatty(fd) == 1) {
        // O_NONBLOCK on the shared file description would reach every process that shares it (the shell
        // that started this one), even for a moment; a description of our own reaches the same pipe or
        // terminal, and a terminal stopped with Ctrl-S answers it EAGAIN. A terminal that this process may
        // no longer open is not written to.
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            done = write_while_taken([own](const char *p, size_t k) { return ::write(own, p, k); }, data, n);
            ::close(own);
        }
    } else {
        // A file or a device such as /dev/null takes its bytes without waiting on anyone; a description of
        // our own would have an offset of its own.
        done = write_while_taken([fd](const char *p, size_t k) { return ::write(fd, p, k); }, data, n);
    }
    return done;
}

}  // namespace tarnwick
