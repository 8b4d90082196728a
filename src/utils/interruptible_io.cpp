#include "utils/interruptible_io.hpp"

#include <unistd.h>

namespace tarnwick {

size_t write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < n) {
        // A write into a pipe comes back short when a signal arrives; the next one would wait on.
        if (done > 0) check_interrupt();
        ssize_t k = retry_on_eintr([&] { return ::write(fd, p + done, n - done); });
        if (k <= 0) {
            if (k == 0) errno = EIO;
            return done;
        }
        done += static_cast<size_t>(k);
    }
    return done;
}

}  // namespace tarnwick
