#include "utils/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_arena.h>

namespace tarnwick {

namespace {

// Digits only, with an optional leading "+"; nullopt for anything else or on overflow.
std::optional<uint64_t> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::optional<size_t> quota_cpus(std::optional<uint64_t> quota, std::optional<uint64_t> period) {
    if (!quota || !period || *period == 0) return std::nullopt;
    return static_cast<size_t>(*quota / *period);
}

// cgroup v2 "cpu.max": "max <period>" (no quota) or "<quota> <period>".
std::optional<size_t> v2_limit(const std::string &text) {
    std::string_view s = trim(text);
    size_t space = s.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return quota_cpus(parse_decimal(s.substr(0, space)), parse_decimal(trim(s.substr(space + 1))));
}

std::optional<size_t> min_opt(std::optional<size_t> a, std::optional<size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Strictest limit over `dir` + the cgroup path and its ancestors up to `dir` itself. Without a
// cgroup namespace the process's path may not exist under the mount; its ancestors still count.
template <class LevelLimit>
std::optional<size_t> walk_up(const std::string &dir, std::string path, LevelLimit level) {
    std::optional<size_t> best;
    while (true) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        best = min_opt(best, level(dir + path));
        if (path.empty()) return best;
        path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    }
}

// Lines "id:controllers:path": the v2 path ("0::path") and the path of the v1 cpu controller.
void cgroup_paths(const std::optional<std::string> &text, std::optional<std::string> &v2,
                  std::optional<std::string> &v1_cpu) {
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string_view controllers(line.data() + a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2 = path;
            continue;
        }
        while (!controllers.empty()) {
            size_t comma = controllers.find(',');
            if (controllers.substr(0, comma) == "cpu") v1_cpu = path;
            if (comma == std::string_view::npos) break;
            controllers.remove_prefix(comma + 1);
        }
    }
}

size_t default_size(size_t affinity_cpus, const FileReader &read) {
    size_t n = std::max<size_t>(affinity_cpus, 1);
    if (auto limit = cgroup_cpu_limit(read)) n = std::min(n, *limit);
    return std::max<size_t>(n, 1);
}

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return std::move(s).str();
}

std::optional<std::string> process_env(const char *name) {
    const char *v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// Lives until the process ends, as the pool of a process should: never destroyed, so no worker
// is torn down under a late user during exit.
struct Pool {
    explicit Pool(size_t n)
        : size(n),
          // Lifts TBB's default cap at the core count, so a larger requested size is honoured.
          control(tbb::global_control::max_allowed_parallelism, n),
          arena(static_cast<int>(n)) {}
    size_t size;
    tbb::global_control control;
    tbb::task_arena arena;
};

Pool &the_pool() {
    static Pool *pool = new Pool(pool_size_from(process_env, affinity_cpu_count(), read_file));
    return *pool;
}

}  // namespace

std::optional<size_t> cgroup_cpu_limit(const FileReader &read) {
    std::optional<std::string> v2, v1;
    cgroup_paths(read("/proc/self/cgroup"), v2, v1);
    bool found = false;
    auto v2_limit_at = [&](const std::string &d) -> std::optional<size_t> {
        auto text = read(d + "/cpu.max");
        if (!text) return std::nullopt;
        found = true;
        return v2_limit(*text);
    };
    auto limit = walk_up("/sys/fs/cgroup", v2.value_or(""), v2_limit_at);
    if (found) return limit;
    // cgroup v1: the cpu controller is mounted under one of these names.
    for (const char *mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        limit = walk_up(mount, v1.value_or(""), [&](const std::string &d) -> std::optional<size_t> {
            auto quota = read(d + "/cpu.cfs_quota_us");
            auto period = read(d + "/cpu.cfs_period_us");
            if (!quota || !period) return std::nullopt;
            found = true;
            // "-1" is no quota, and is not a decimal number.
            return quota_cpus(parse_decimal(trim(*quota)), parse_decimal(trim(*period)));
        });
        if (found) return limit;
    }
    return std::nullopt;
}

size_t pool_size_from(const EnvGetter &env, size_t affinity_cpus, const FileReader &read) {
    auto requested = [&](const char *name) -> std::optional<uint64_t> {
        auto v = env(name);
        return v ? parse_decimal(*v) : std::nullopt;
    };
    auto clamp = [](uint64_t n) { return static_cast<size_t>(std::min<uint64_t>(n, MAX_POOL_SIZE)); };
    if (auto n = requested("RAYON_NUM_THREADS")) return *n > 0 ? clamp(*n) : default_size(affinity_cpus, read);
    if (auto n = requested("RAYON_RS_NUM_CPUS"); n && *n > 0) return clamp(*n);
    return default_size(affinity_cpus, read);
}

size_t affinity_cpu_count() {
    // The set may be larger than cpu_set_t on big machines: grow until the kernel accepts it.
    for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(ncpus);
        if (set == nullptr) break;
        size_t bytes = CPU_ALLOC_SIZE(ncpus);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            size_t n = static_cast<size_t>(CPU_COUNT_S(bytes, set));
            CPU_FREE(set);
            return n;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 0;
}

size_t pool_size() { return the_pool().size; }

namespace {

thread_local bool t_in_parallel_loop = false;

// Marks this thread as running loop items for the scope's life; loops nest.
class ParallelScope {
public:
    ParallelScope() : saved_(t_in_parallel_loop) { t_in_parallel_loop = true; }
    ~ParallelScope() { t_in_parallel_loop = saved_; }
    ParallelScope(const ParallelScope &) = delete;
    ParallelScope &operator=(const ParallelScope &) = delete;

private:
    bool saved_;
};

// Several blocks per thread, so that a thread that drew slow items does not hold up the loop.
constexpr size_t BLOCKS_PER_THREAD = 16;

// How often the calling thread looks for an interrupt while workers finish their blocks.
constexpr auto WAIT_POLL = std::chrono::milliseconds(20);

}  // namespace

bool in_parallel_loop() noexcept { return t_in_parallel_loop; }

namespace detail {

void LoopControl::poll(bool every_time) noexcept {
    if (!has_interrupt_hook()) return;
    // The hook may run a signal handler, which is not an item of this loop.
    bool saved = std::exchange(t_in_parallel_loop, false);
    try {
        if (every_time) {
            check_interrupt();
        } else {
            poll_interrupt();
        }
    } catch (const Interrupted &) {
        interrupt();
    }
    t_in_parallel_loop = saved;
}

void run_blocks(size_t n, size_t grain, void *ctx, BlockFn fn, LoopControl &ctl) {
    Pool &pool = the_pool();
    if (grain == 0) grain = std::max<size_t>(1, n / (pool.size * BLOCKS_PER_THREAD));
    const size_t nblocks = n / grain + (n % grain != 0);
    auto run = [&](size_t k) { fn(ctx, k * grain, std::min(n, (k + 1) * grain)); };
    ParallelScope scope;
    if (pool.size == 1 || nblocks == 1) {
        for (size_t k = 0; k < nblocks && !ctl.stopped(); ++k) {
            run(k);
            ctl.poll(true);
        }
        return;
    }

    // Blocks are handed out by one counter rather than by TBB's partitioner, so that the calling
    // thread is never stuck inside TBB while workers run: once it has no block left it waits here,
    // where it can still answer an interrupt.
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mutex;
    std::condition_variable all_done;
    auto take = [&](bool calling) {
        for (;;) {
            if (ctl.stopped()) return;
            size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= nblocks) return;
            run(k);
            if (calling) ctl.poll(true);
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nblocks) {
                // Taking the lock first means the waiter is either before its check or asleep.
                { std::lock_guard lock(mutex); }
                all_done.notify_one();
            }
        }
    };
    const size_t helpers = std::min(pool.size - 1, nblocks - 1);
    pool.arena.execute([&] {
        // Isolation: a thread waiting for this loop never runs a task of an enclosing loop, whose
        // per-thread scratch state it may be using.
        tbb::this_task_arena::isolate([&] {
            tbb::task_group workers;
            for (size_t w = 0; w < helpers; ++w) {
                workers.run([&] {
                    ParallelScope worker_scope;
                    take(false);
                });
            }
            take(true);
            {
                std::unique_lock lock(mutex);
                while (done.load(std::memory_order_acquire) < nblocks && !ctl.stopped()) {
                    all_done.wait_for(lock, WAIT_POLL);
                    lock.unlock();
                    ctl.poll(true);
                    lock.lock();
                }
            }
            // What is left are blocks that stop at their next item, and tasks that find nothing to take.
            workers.wait();
        });
    });
}

}  // namespace detail

}  // namespace tarnwick
