/* Makes every generator seeded from the operating system start from the same key, so that a whole
 * run (evaluators, identity checks, container hash keys) repeats exactly. Load with LD_PRELOAD. */
#include <stddef.h>
#include <sys/types.h>

ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
    (void)flags;
    unsigned char *p = buf;
    for (size_t i = 0; i < len; ++i) p[i] = (unsigned char)(i * 37u + 11u);
    return (ssize_t)len;
}
