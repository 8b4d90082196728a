#include "utils/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "utils/rw_spin_lock.hpp"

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

struct Loop;

// Set by tests only (set_pool_test_hook).
std::atomic<void (*)(detail::PoolStep)> g_test_hook{nullptr};

void test_step(detail::PoolStep step) {
    if (auto hook = g_test_hook.load(std::memory_order_relaxed)) hook(step);
}

// Counts the helpers inside the pool's loop, and keeps forks apart from their blocks, so that a forked child
// never inherits a block half done by a helper that the child lacks.
//
// One word holds three counts: forks in progress, helpers inside the loop (they may be reading it), and
// those of them paused for a fork. Every change to it is one read-modify-write, so all threads see the
// changes in one order: a helper that came in before a fork began is waited for until it pauses between two
// blocks or leaves; one that comes in after sees the fork before its first block and pauses. Whoever waits
// for a fork, or for helpers to pause, sleeps under the mutex; a fork holds it until its handlers have run,
// so that forks take turns and a child finds it as the forking thread left it.
//
// A helper that forks from a loop item is inside and not paused. It waits neither for itself nor for other
// helpers that fork from their items meanwhile: each of those is stopped in its own fork, and would wait for
// this one in turn.
class LoopGate {
public:
    /// A helper comes in, before it reads the loop; sequentially consistent, with the loads of `loop`.
    void enter() {
        word_.fetch_add(INSIDE, std::memory_order_seq_cst);
        t_inside = true;
    }
    /// A helper leaves, done with the loop: its reads of the loop come before the count drops.
    void leave() {
        t_inside = false;
        notify_if_forking(word_.fetch_sub(INSIDE, std::memory_order_seq_cst));
    }
    /// Helpers that may be reading the loop.
    uint64_t inside() const { return word_.load(std::memory_order_seq_cst) & COUNT; }
    /// Before each block of a helper: pauses while a fork is prepared or made. The flag, on a line that only
    /// forks write, is a hint; the word decides. A fork raises the flag before it adds itself to the word, so
    /// a helper whose `enter` came after that sees the flag; a helper that entered before is waited for
    /// until the flag reaches it.
    void before_block() {
        if (forking_.load(std::memory_order_relaxed)) pause_while_forking();
    }
    /// Before a fork: waits until every helper inside is paused, but those that fork from their items.
    /// Returns holding the mutex.
    void close() {
        std::unique_lock lock(mutex_);
        if (t_inside) {
            ++forking_inside_;
            changed_.notify_all();
        }
        forking_.store(true, std::memory_order_relaxed);
        // Release: the flag before the count, for helpers that come in after it.
        word_.fetch_add(FORK, std::memory_order_acq_rel);
        changed_.wait(lock, [&] {
            const uint64_t w = word_.load(std::memory_order_acquire);
            return running(w) == (t_inside ? forking_inside_ : 0);
        });
        lock.release();
    }
    /// After a fork, in the parent: the helpers go on once no other fork keeps them paused.
    void open() {
        if (t_inside) --forking_inside_;
        // Under the mutex, so no other fork adds itself meanwhile.
        if (forks(word_.fetch_sub(FORK, std::memory_order_release)) == 1) {
            forking_.store(false, std::memory_order_relaxed);
        }
        changed_.notify_all();
        mutex_.unlock();
    }
    /// After a fork, in the child: only the forking thread is left, and it is inside no loop of the child's,
    /// even when it forked from a loop item. The condition variable may record waiters the child lacks, so
    /// it is made anew.
    void reset_in_child() {
        t_inside = false;
        forking_inside_ = 0;
        forking_.store(false, std::memory_order_relaxed);
        word_.store(0, std::memory_order_relaxed);
        new (&changed_) std::condition_variable();
        mutex_.unlock();
    }

private:
    // Forks in bits 48..63, paused helpers in 24..47, helpers inside in 0..23 (at most MAX_POOL_SIZE).
    static constexpr uint64_t INSIDE = 1, PAUSED = uint64_t{1} << 24, FORK = uint64_t{1} << 48;
    static constexpr uint64_t COUNT = PAUSED - 1;
    static_assert(MAX_POOL_SIZE <= COUNT);
    static uint64_t forks(uint64_t w) { return w >> 48; }
    static uint64_t running(uint64_t w) { return (w & COUNT) - ((w >> 24) & COUNT); }

    void pause_while_forking() {
        for (uint64_t w = word_.load(std::memory_order_acquire); forks(w) != 0;) {
            // Before the count: once counted, the fork may already be made and the forking thread look for it.
            test_step(detail::PoolStep::paused);
            notify_if_forking(word_.fetch_add(PAUSED, std::memory_order_acq_rel));
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return forks(word_.load(std::memory_order_acquire)) == 0; });
            }
            test_step(detail::PoolStep::resumed);
            w = word_.fetch_sub(PAUSED, std::memory_order_acq_rel);
        }
    }

    // A fork may be waiting for this helper.
    void notify_if_forking(uint64_t before) {
        if (forks(before) != 0) {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
    }

    static thread_local bool t_inside;
    std::atomic<uint64_t> word_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t forking_inside_ = 0;  // helpers inside that are in a fork of their own; under the mutex
    alignas(64) std::atomic<bool> forking_{false};  // whether the word counts forks; set under the mutex
};

thread_local bool LoopGate::t_inside = false;

// Lives until the process ends, as the pool of a process should: never destroyed, so no helper is
// torn down under a late user during exit.
//
// Helpers: threads that take blocks of the running loop and then linger for the next one, so that a
// loop started soon after the last one finds them awake. One loop at a time owns them.
//
// The hand-off rests on three store-then-load pairs between the thread that owns a loop and a helper;
// each side stores one counter, then loads the other's, both sequentially consistent, so that at least
// one side sees the other's store:
//   epoch / sleepers  a new loop is not missed by a helper going to sleep (hand_out, help)
//   epoch / helpers   a new loop is not missed by a helper leaving the pool (hand_out, help)
//   loop / inside     a loop is not freed under a helper that read it (take_back, help)
// The count of helpers inside is the gate's, which also keeps forks apart from blocks.
struct Pool {
    explicit Pool(size_t n) : size(n) {}
    size_t size;

    alignas(64) std::atomic<bool> owned{false};
    std::atomic<size_t> helpers{0};              // helper threads that exist
    alignas(64) std::atomic<uint64_t> epoch{0};  // counts loops handed to the helpers
    std::atomic<Loop *> loop{nullptr};
    alignas(64) LoopGate gate;  // helpers that may be reading `loop`, and forks
    // Helpers idle for a while sleep here until the next loop.
    alignas(64) std::atomic<size_t> sleepers{0};
    std::mutex sleep_mutex;
    std::condition_variable wake;
};

// The pool once made; never replaced.
std::atomic<Pool *> g_pool{nullptr};
// Taken only by threads that found no pool: the one that makes it, and a fork, across the fork, so that a child
// inherits either no pool or a whole one, never a creation that a thread it lacks was in.
std::mutex g_creating;
// Whether the fork handlers are registered; under g_creating.
bool g_forks_handled = false;
// Whether this thread owns the pool's loop: the one loop a forked child may still have to finish.
thread_local bool t_owns_loop = false;
// The loop whose blocks this helper takes; and whether this thread, a helper, was forked in a block of
// it, so that the loop belongs to a thread its process lacks.
thread_local Loop *t_helping = nullptr;
thread_local bool t_orphaned = false;

void prepare_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Under g_creating. Fails only for want of memory.
bool handle_forks() {
    if (!g_forks_handled) {
        g_forks_handled = pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child) == 0;
    }
    return g_forks_handled;
}

// Registered when the library loads, before any thread can make the pool or fork, so that a fork at any moment of
// the creation runs them; a pool made earlier, by another file's static initialiser, registers them itself.
[[maybe_unused]] const bool g_forks_handled_at_load = [] {
    std::lock_guard lock(g_creating);
    return handle_forks();
}();

Pool &make_pool() {
    std::lock_guard lock(g_creating);
    if (Pool *p = g_pool.load(std::memory_order_relaxed)) return *p;
    // A pool that a fork caught without its handlers would break the child.
    if (!handle_forks()) throw std::bad_alloc();
    test_step(detail::PoolStep::creating);
    auto *p = new Pool(pool_size_from(process_env, affinity_cpu_count(), read_file));
    g_pool.store(p, std::memory_order_release);
    return *p;
}

Pool &the_pool() {
    // Acquire: pairs with make_pool's release, so the pool's fields are visible.
    if (Pool *p = g_pool.load(std::memory_order_acquire)) [[likely]]
        return *p;
    return make_pool();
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

namespace detail {

void set_pool_test_hook(void (*hook)(PoolStep)) noexcept { g_test_hook.store(hook, std::memory_order_relaxed); }

}  // namespace detail

namespace {

// The loop whose items this thread runs; null outside loop items.
thread_local detail::LoopControl *t_loop = nullptr;

// Marks this thread as running items of the loop of `ctl` for the scope's life; loops nest.
class ParallelScope {
public:
    explicit ParallelScope(detail::LoopControl &ctl) : saved_(std::exchange(t_loop, &ctl)) {}
    ~ParallelScope() { t_loop = saved_; }
    ParallelScope(const ParallelScope &) = delete;
    ParallelScope &operator=(const ParallelScope &) = delete;

private:
    detail::LoopControl *saved_;
};

// Several blocks per thread, so that a thread that drew slow items does not hold up the loop.
constexpr size_t BLOCKS_PER_THREAD = 16;

// How often the calling thread looks for an interrupt while workers finish their blocks.
constexpr auto WAIT_POLL = std::chrono::milliseconds(20);

// A rule round takes tens of microseconds and the search runs the next one a few microseconds later:
// helpers wait that long awake, and the calling thread spins that long for the last blocks, rather
// than pay for a sleep and a wake-up every round. Idle longer, helpers sleep, so that threads that
// spin do not slow the calling thread's own work down; after LINGER they leave the pool's threads.
constexpr auto SPIN_LINGER = std::chrono::microseconds(100);
constexpr auto LINGER = std::chrono::milliseconds(100);
constexpr auto SPIN_WAIT = std::chrono::microseconds(200);
// Spins between two looks at the clock (and, on the calling thread, for an interrupt).
constexpr unsigned SPINS_PER_LOOK = 64;

// Waiting awake: a pause between looks at first, then the processor given up between looks, so that
// on a busy machine the threads this one waits for get to run.
class Spinner {
public:
    void wait() {
        if (++count_ < PAUSES) {
            spin_hint();
        } else {
            std::this_thread::yield();
        }
    }
    /// Time to look at the clock (and maybe for an interrupt): every few pauses, after every yield,
    /// which may have let other threads run for a while.
    bool look() const { return count_ >= PAUSES || count_ % SPINS_PER_LOOK == 0; }

private:
    static constexpr unsigned PAUSES = 2048;
    unsigned count_ = 0;
};

}  // namespace

bool in_parallel_loop() noexcept { return t_loop != nullptr; }

namespace detail {

void LoopControl::poll(bool every_time) noexcept {
    if (!has_interrupt_hook()) return;
    // The hook may run a signal handler, which is not an item of this loop.
    LoopControl *saved = std::exchange(t_loop, nullptr);
    try {
        if (every_time) {
            check_interrupt();
        } else {
            poll_interrupt();
        }
    } catch (const Interrupted &) {
        interrupt();
    } catch (...) {
        if (!poll_failure_) poll_failure_ = std::current_exception();
        interrupt();
    }
    t_loop = saved;
}

}  // namespace detail

void poll_in_loop_item() {
    detail::LoopControl *ctl = t_loop;
    if (ctl == nullptr) return;
    // Only the loop's calling thread has a hook; the others see its mark.
    if (has_interrupt_hook()) ctl->poll(true);
    if (ctl->abandoned()) {
        // An interrupt of an outer loop ends this one too.
        ctl->interrupt();
        throw Interrupted();
    }
}

namespace {

// One loop: its blocks, handed out by one counter, and the count of finished ones.
struct Loop {
    size_t n, grain, nblocks;
    void *ctx;
    detail::BlockFn fn;
    detail::LoopControl &ctl;
    alignas(64) std::atomic<size_t> next{0};
    alignas(64) std::atomic<size_t> done{0};
    alignas(64) std::mutex mutex;
    std::condition_variable all_done;

    // Takes blocks until none is left or the loop stops; the calling thread polls for interrupts.
    void take(bool calling) {
        ParallelScope scope(ctl);
        for (;;) {
            if (ctl.stopped()) return;
            if (!calling) g_pool.load(std::memory_order_relaxed)->gate.before_block();
            const size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= nblocks) return;
            fn(ctx, k * grain, std::min(n, (k + 1) * grain));
            if (calling) ctl.poll(true);
            // Release: the block's results; the caller's acquire in finished() reads them.
            // A helper orphaned by its own fork has no waiter in its process, whose lock the fork may
            // have caught held.
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nblocks && !t_orphaned) {
                // Taking the lock first means the waiter is either before its check or asleep.
                { std::lock_guard lock(mutex); }
                all_done.notify_one();
            }
        }
    }
    bool finished() const { return done.load(std::memory_order_acquire) >= nblocks || ctl.stopped(); }
};

// Body of a helper thread: joins every loop handed out while it lives; spins, then sleeps, between
// loops; ends after LINGER without one.
void help(Pool &pool) {
    uint64_t seen = 0;
    auto idle_since = std::chrono::steady_clock::now();
    for (Spinner spin;; spin.wait()) {
        if (const uint64_t e = pool.epoch.load(std::memory_order_seq_cst); e != seen) {
            seen = e;
            // loop / inside: counted before the loop is read, so its owner, which clears `loop` and
            // then waits for the count to drop, cannot free it while this thread uses it. The acquire of
            // the load pairs with the release of hand_out's store: the loop's fields are visible.
            pool.gate.enter();
            if (Loop *loop = pool.loop.load(std::memory_order_seq_cst)) {
                t_helping = loop;
                loop->take(false);
                t_helping = nullptr;
            }
            // Forked from a loop item: the child's only thread, in a process without the loop's owner.
            if (t_orphaned) return;
            pool.gate.leave();
            idle_since = std::chrono::steady_clock::now();
            spin = Spinner();
            continue;
        }
        if (!spin.look() || std::chrono::steady_clock::now() - idle_since < SPIN_LINGER) continue;
        {
            std::unique_lock lock(pool.sleep_mutex);
            // epoch / sleepers: counted as a sleeper, then the epoch checked (in the predicate, before
            // waiting); hand_out advances the epoch, then looks for sleepers to wake.
            pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
            pool.wake.wait_until(lock, idle_since + LINGER,
                                 [&] { return pool.epoch.load(std::memory_order_seq_cst) != seen; });
            pool.sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
        if (pool.epoch.load(std::memory_order_seq_cst) != seen) continue;
        // epoch / helpers: uncounted, then the epoch checked; hand_out advances the epoch, then counts
        // the helpers. A loop that started before the count went down did not ask for one in our place.
        pool.helpers.fetch_sub(1, std::memory_order_seq_cst);
        if (pool.epoch.load(std::memory_order_seq_cst) == seen) return;
        pool.helpers.fetch_add(1, std::memory_order_seq_cst);
    }
}

// Waits for the last blocks: spinning at first, then asleep, polling for interrupts throughout.
void wait_for_blocks(Loop &loop) {
    const auto start = std::chrono::steady_clock::now();
    for (Spinner spin; !loop.finished();) {
        spin.wait();
        if (!spin.look()) continue;
        loop.ctl.poll(true);
        if (std::chrono::steady_clock::now() - start > SPIN_WAIT) break;
    }
    std::unique_lock lock(loop.mutex);
    while (!loop.finished()) {
        loop.all_done.wait_for(lock, WAIT_POLL);
        lock.unlock();
        loop.ctl.poll(true);
        lock.lock();
    }
}

// Runs every block of the loop on this thread.
void run_alone(Loop &loop) {
    ParallelScope scope(loop.ctl);
    for (size_t k = 0; k < loop.nblocks && !loop.ctl.stopped(); ++k) {
        loop.fn(loop.ctx, k * loop.grain, std::min(loop.n, (k + 1) * loop.grain));
        loop.ctl.poll(true);
    }
}

// Gives the loop to the helpers, `wanted` of them at least; false when they are busy with another loop
// (a loop inside a loop item, or beside another loop), which then runs on its own thread.
bool hand_out(Pool &pool, Loop &loop, size_t wanted) {
    // Acquire: pairs with take_back's release of the previous owner, whose helpers have all left.
    if (pool.size == 1 || wanted == 0 || pool.owned.exchange(true, std::memory_order_acquire)) return false;
    t_owns_loop = true;
    // Release (part of seq_cst): the loop's fields before a helper's load of the pointer.
    pool.loop.store(&loop, std::memory_order_seq_cst);
    // epoch / sleepers and epoch / helpers: the epoch goes up, then both counts are read.
    pool.epoch.fetch_add(1, std::memory_order_seq_cst);
    if (pool.sleepers.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard lock(pool.sleep_mutex);
        pool.wake.notify_all();
    }
    wanted = std::min(pool.size - 1, wanted);
    for (size_t have = pool.helpers.load(std::memory_order_seq_cst); have < wanted; ++have) {
        pool.helpers.fetch_add(1, std::memory_order_seq_cst);
        try {
            std::thread([&pool] { help(pool); }).detach();
        } catch (const std::system_error &) {
            // No thread to be had: the helpers that exist, and this thread, do the work.
            pool.helpers.fetch_sub(1, std::memory_order_seq_cst);
            break;
        }
    }
    return true;
}

// Takes the loop back from the helpers once its blocks are done or stopped.
void take_back(Pool &pool) {
    // loop / inside: the loop is withdrawn, then the helpers still reading it are counted; they are
    // leaving, as the blocks are done or stop at their next item. Acquire (part of seq_cst): their
    // reads of the loop come before it is freed.
    pool.loop.store(nullptr, std::memory_order_seq_cst);
    for (Spinner spin; pool.gate.inside() != 0;) spin.wait();
    t_owns_loop = false;
    pool.owned.store(false, std::memory_order_release);
}

// Before a fork: from here to the parent's or the child's handler, no helper runs a block but one that
// forks from its own item. The forking thread itself may own a loop (a signal handler that forks, run
// while it polls): its blocks then wait, and the child finishes them alone. The pool's mutexes are held
// across the fork, so that the child finds them unlocked by no thread it lacks. Without a pool, the creation
// mutex is held across the fork instead, so that none is made meanwhile; the handlers after the fork tell which
// from the pool pointer, which nothing clears.
void prepare_fork() {
    Pool *pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        g_creating.lock();
        pool = g_pool.load(std::memory_order_acquire);
        if (pool == nullptr) return;
        g_creating.unlock();
    }
    pool->gate.close();
    pool->sleep_mutex.lock();
    test_step(detail::PoolStep::closed);
}

void after_fork_in_parent() {
    Pool *pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        g_creating.unlock();
        return;
    }
    pool->sleep_mutex.unlock();
    pool->gate.open();
}

// The child has only the forking thread: no helper, no sleeper, and a condition variable that may
// record sleepers it does not have, so it is made anew. The child makes its own helpers at its next
// loop. A helper that forked from a loop item finishes that item and then ends its thread: the loop's
// owner is not in the child.
void after_fork_in_child() {
    Pool *p = g_pool.load(std::memory_order_acquire);
    if (p == nullptr) {
        g_creating.unlock();
        return;
    }
    Pool &pool = *p;
    new (&pool.wake) std::condition_variable();
    pool.sleep_mutex.unlock();
    pool.gate.reset_in_child();
    pool.helpers.store(0);
    pool.sleepers.store(0);
    if (!t_owns_loop) {
        pool.loop.store(nullptr);
        pool.owned.store(false);
    }
    if (t_helping != nullptr) {
        t_helping->ctl.stop();
        t_orphaned = true;
    }
}

}  // namespace

namespace detail {

void run_blocks(size_t n, size_t grain, void *ctx, BlockFn fn, LoopControl &ctl) {
    ctl.nest_in(t_loop);
    Pool &pool = the_pool();
    if (grain == 0) grain = std::max<size_t>(1, n / (pool.size * BLOCKS_PER_THREAD));
    Loop loop{n, grain, n / grain + (n % grain != 0), ctx, fn, ctl, {}, {}, {}, {}};
    if (!hand_out(pool, loop, loop.nblocks - 1)) {
        run_alone(loop);
        return;
    }
    loop.take(true);
    wait_for_blocks(loop);
    take_back(pool);
}

}  // namespace detail

struct LoopInFlight::State {
    detail::LoopControl ctl;
    detail::FirstFailure failure;
    void *ctx;
    detail::BlockFn fn;
    Loop loop;
    bool handed = false;

    State(size_t n, void *ctx, detail::BlockFn fn) : ctx(ctx), fn(fn), loop{n, 1, n, this, run, ctl, {}, {}, {}, {}} {}

    // One item: nothing it throws may leave a helper's block.
    static void run(void *self, size_t b, size_t e) {
        State &st = *static_cast<State *>(self);
        if (st.failure.skip(b)) return;
        try {
            st.fn(st.ctx, b, e);
        } catch (const Interrupted &) {
            st.ctl.interrupt();
        } catch (...) {
            st.failure.record(b);
        }
    }
};

LoopInFlight::LoopInFlight(size_t n, void *ctx, detail::BlockFn fn) : state_(std::make_unique<State>(n, ctx, fn)) {
    state_->ctl.nest_in(t_loop);
    state_->handed = hand_out(the_pool(), state_->loop, n);
}

LoopInFlight::~LoopInFlight() {
    if (!state_ || !state_->handed) return;
    // Nobody takes the items' results: those begun stop at their next poll too.
    state_->ctl.interrupt();
    wait_for_blocks(state_->loop);
    take_back(the_pool());
}

void LoopInFlight::join() {
    State &st = *state_;
    if (st.handed) {
        st.loop.take(true);
        wait_for_blocks(st.loop);
        take_back(the_pool());
        st.handed = false;
    } else {
        run_alone(st.loop);
    }
    st.ctl.rethrow_interrupt();
    st.failure.rethrow();
}

}  // namespace tarnwick
