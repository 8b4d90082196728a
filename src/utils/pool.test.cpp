#include "utils/pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace tarnwick {
namespace {

using Strings = std::map<std::string, std::string>;

size_t size_for(const Strings &env, size_t affinity, const Strings &files) {
    return pool_size_from(
        [&](const char *name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        affinity,
        [&](const std::string &path) -> std::optional<std::string> {
            auto it = files.find(path);
            return it == files.end() ? std::nullopt : std::optional(it->second);
        });
}

TEST(pool, size_from_environment) {
    const char *N = "RAYON_NUM_THREADS", *R = "RAYON_RS_NUM_CPUS";
    struct Case {
        Strings env;
        size_t expected;
    } cases[] = {
        {{}, 8},
        {{{N, "3"}}, 3},
        {{{N, "12"}}, 12},  // above the CPU count
        {{{N, "+4"}}, 4},
        {{{N, "0"}, {R, "5"}}, 8},  // "0" is the default; the second variable is not read
        {{{N, "abc"}, {R, "5"}}, 5},
        {{{N, ""}, {R, "5"}}, 5},
        {{{N, " 4"}, {R, "5"}}, 5},
        {{{N, "-2"}, {R, "5"}}, 5},
        {{{N, "99999999999999999999999"}, {R, "5"}}, 5},  // beyond 64 bits: not a number
        {{{R, "6"}}, 6},
        {{{R, "0"}}, 8},
        {{{R, "x"}}, 8},
        {{{N, "100000"}}, MAX_POOL_SIZE},
    };
    for (auto &c : cases) EXPECT_EQ(size_for(c.env, 8, {}), c.expected) << ::testing::PrintToString(c.env);
    EXPECT_EQ(size_for({}, 0, {}), 1u);  // affinity unknown
}

TEST(pool, default_size_bounded_by_cgroup_quota) {
    const std::string v2 = "/sys/fs/cgroup/cpu.max";
    const std::string v1q = "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us",
                      v1p = "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us";
    struct Case {
        const char *what;
        Strings files;
        size_t expected;
    } cases[] = {
        {"v2 quota", {{v2, "200000 100000\n"}}, 2},
        {"v2 no quota", {{v2, "max 100000\n"}}, 8},
        {"v2 fraction rounds down", {{v2, "150000 100000\n"}}, 1},
        {"v2 below one cpu", {{v2, "50000 100000\n"}}, 1},
        {"v2 quota above affinity", {{v2, "1600000 100000\n"}}, 8},
        {"v2 garbage ignored", {{v2, "lots\n"}}, 8},
        {"v2 strictest ancestor",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
          {v2, "max 100000\n"}},
         3},
        {"v1 quota",
         {{"/proc/self/cgroup", "5:cpuacct,cpu:/\n4:memory:/x\n"}, {v1q, "400000\n"}, {v1p, "100000\n"}},
         4},
        {"v1 no quota", {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"}, {v1q, "-1\n"}, {v1p, "100000\n"}}, 8},
        {"v1 under plain cpu mount",
         {{"/proc/self/cgroup", "4:cpu:/job\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "300000"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000"}},
         3},
        {"hybrid: v2 line, v1 cpu",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n0::/\n"}, {v1q, "200000\n"}, {v1p, "100000\n"}},
         2},
    };
    for (auto &c : cases) EXPECT_EQ(size_for({}, 8, c.files), c.expected) << c.what;
    // An explicit size is not bounded by the quota.
    EXPECT_EQ(size_for({{"RAYON_NUM_THREADS", "16"}}, 8, {{v2, "200000 100000"}}), 16u);
}

TEST(pool, map_filter_flat_map_keep_input_order) {
    std::vector<int> in(10000);
    std::iota(in.begin(), in.end(), 0);
    auto squares = par_map(in, [](int x) { return int64_t{x} * x; });
    ASSERT_EQ(squares.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(squares[i], int64_t(i) * int64_t(i));

    auto odd = par_map(in, [](int x) { return x % 2 == 1; });
    EXPECT_TRUE(odd[9999] && !odd[9998]);

    auto threes = par_filter(in, [](int x) { return x % 3 == 0; });
    ASSERT_EQ(threes.size(), 3334u);
    for (size_t i = 0; i < threes.size(); ++i) ASSERT_EQ(threes[i], int(3 * i));

    auto runs = par_flat_map(std::vector<int>{3, 0, 2}, [](int n) { return std::vector<int>(n, n); });
    EXPECT_EQ(runs, (std::vector<int>{3, 3, 3, 2, 2}));

    EXPECT_TRUE(par_map(std::vector<int>{}, [](int x) { return x; }).empty());
}

TEST(pool, for_each_visits_every_element_once) {
    std::vector<std::atomic<int>> hits(5000);
    par_for_each(std::views::iota(size_t{0}, hits.size()), [&](size_t i) { hits[i]++; });
    for (auto &h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(pool, first_failure_in_input_order_reaches_caller) {
    std::vector<int> in(20000);
    std::iota(in.begin(), in.end(), 0);
    // Later elements fail too and may fail first in time; the earliest in input order wins.
    for (int round = 0; round < 20; ++round) {
        try {
            par_for_each(in, [](int x) {
                if (x == 12 || x % 1000 == 999) panic(fmt::format("bad {}", x));
            });
            FAIL() << "no failure";
        } catch (const Panic &p) {
            ASSERT_EQ(p.message(), "bad 12");
        }
    }
    EXPECT_THROW(par_map(in, [](int x) { return x == 7777 ? throw std::out_of_range("x") : x; }), std::out_of_range);
}

TEST(pool, nested_loops_complete) {
    std::vector<int> outer(64);
    std::iota(outer.begin(), outer.end(), 0);
    auto sums = par_map(outer, [](int k) {
        auto inner = par_map(std::views::iota(0, k), [](int j) { return j; });
        return std::accumulate(inner.begin(), inner.end(), 0);
    });
    for (int k = 0; k < 64; ++k) ASSERT_EQ(sums[k], k * (k - 1) / 2);
}

// A hook that asks to stop once `armed` is set, counting its polls.
std::atomic<bool> armed{false};
std::atomic<int> polls{0};
bool stop_when_armed() {
    polls++;
    return armed.load();
}

// Work of an item that goes on until its loop is interrupted, when spend_work throws; a helper that never hears of
// it gives up after a minute.
void work_until_interrupted() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
        spend_work(WORK_PER_POLL);
        std::this_thread::yield();
    }
}

TEST(pool, interrupt_stops_loop_and_reaches_caller) {
    // Items far beyond the interrupt are never started, on any thread; the interrupt wins over an
    // item failure that happens meanwhile. Items past the one that arms the hook wait, whatever the
    // load: on the calling thread until it is armed, so that the poll after them sees it; on helpers
    // until the loop was interrupted, so that each helper begins one of them at most.
    struct Case {
        const char *what;
        bool failing_item;
    } cases[] = {{"plain", false}, {"with a failing item", true}};
    for (const Case &c : cases) {
        armed = false;
        std::atomic<size_t> started{0};
        InterruptScope scope(stop_when_armed);
        const auto caller = std::this_thread::get_id();
        auto loop = [&] {
            par_for_each(std::views::iota(size_t{0}, size_t{100000}), [&](size_t i) {
                started++;
                if (i == 50) armed = true;
                if (i <= 50) return;
                if (std::this_thread::get_id() == caller) {
                    while (!armed.load()) std::this_thread::yield();
                } else {
                    try {
                        work_until_interrupted();
                    } catch (const Interrupted &) {
                        if (!c.failing_item || i != 51) throw;
                    }
                }
                if (c.failing_item && i == 51) panic("item failed");
            }, 1);
        };
        EXPECT_THROW(loop(), Interrupted) << c.what;
        EXPECT_LE(started.load(), 51 + pool_size()) << c.what;
    }
}

bool stop_at_third_poll() { return ++polls >= 3; }

TEST(pool, calling_thread_polls_while_it_waits) {
    // The calling thread has no item left while a worker still runs one: it keeps polling, and the
    // worker's item ends once the interrupt has been seen.
    if (pool_size() < 2) GTEST_SKIP() << "needs a worker";
    polls = 0;
    InterruptScope scope(stop_at_third_poll);
    const auto me = std::this_thread::get_id();
    std::atomic<bool> worker_in{false};
    auto wait_for = [](auto done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    };
    auto loop = [&] {
        par_for_each(std::views::iota(0, 2), [&](int) {
            if (std::this_thread::get_id() == me) {
                wait_for([&] { return worker_in.load(); });
            } else {
                worker_in = true;
                wait_for([&] { return polls.load() >= 3; });
            }
        }, 1);
    };
    EXPECT_THROW(loop(), Interrupted);
    EXPECT_TRUE(worker_in.load());
}

TEST(pool, no_hook_means_no_interrupt) {
    // Worker threads and callers without a hook never poll.
    armed = true;
    polls = 0;
    auto out = par_map(std::views::iota(0, 1000), [](int x) { return x + 1; });
    EXPECT_EQ(out.back(), 1000);
    EXPECT_EQ(polls.load(), 0);
    armed = false;
}

TEST(pool, items_know_they_run_in_a_loop) {
    EXPECT_FALSE(in_parallel_loop());
    auto inside = par_map(std::views::iota(0, 256), [](int) { return in_parallel_loop(); });
    EXPECT_TRUE(std::all_of(inside.begin(), inside.end(), [](bool b) { return b; }));
    EXPECT_FALSE(in_parallel_loop());
}

// Items of a loop in flight: each counts its runs, notes its thread and whether it knew it ran in a loop; then
// sleeps `each`, or with `until_interrupted`, on a helper, works until the loop is interrupted.
struct FlightItems {
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> threads;
    std::atomic<size_t> started{0};
    std::atomic<bool> outside_loop{false};
    std::chrono::microseconds each{0};
    bool until_interrupted = false;
    const std::thread::id owner = std::this_thread::get_id();

    explicit FlightItems(size_t n) : runs(n), threads(n) {}
    static void block(void *ctx, size_t b, size_t e) {
        auto &self = *static_cast<FlightItems *>(ctx);
        for (size_t i = b; i < e; ++i) {
            self.started++;
            if (!in_parallel_loop()) self.outside_loop = true;
            self.threads[i] = std::this_thread::get_id();
            self.runs[i]++;
            if (!self.until_interrupted || self.threads[i] == self.owner) {
                std::this_thread::sleep_for(self.each);
                continue;
            }
            try {
                work_until_interrupted();
            } catch (const Interrupted &) {
            }
        }
    }
    bool wait_started(size_t n) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return started.load() >= n;
    }
};

TEST(pool, loop_in_flight_runs_on_helpers_until_joined) {
    FlightItems items(2000);
    LoopInFlight flight(items.runs.size(), &items, FlightItems::block);
    if (pool_size() > 1) {
        EXPECT_TRUE(items.wait_started(1));  // the helpers begin before the join
    }
    flight.join();
    for (auto &r : items.runs) ASSERT_EQ(r.load(), 1);
    EXPECT_FALSE(items.outside_loop.load());
    EXPECT_FALSE(in_parallel_loop());
}

TEST(pool, loop_in_flight_keeps_helpers_from_other_loops) {
    // Meanwhile, a parallel loop and a second loop in flight run on the calling thread alone.
    FlightItems first(64), second(64);
    first.each = std::chrono::microseconds(200);
    LoopInFlight flight(first.runs.size(), &first, FlightItems::block);
    const auto me = std::this_thread::get_id();
    auto where = par_map(std::views::iota(0, 256), [](int) { return std::this_thread::get_id(); });
    EXPECT_TRUE(std::all_of(where.begin(), where.end(), [&](auto id) { return id == me; }));
    LoopInFlight other(second.runs.size(), &second, FlightItems::block);
    EXPECT_EQ(second.started.load(), 0u);
    other.join();
    EXPECT_TRUE(std::all_of(second.threads.begin(), second.threads.end(), [&](auto id) { return id == me; }));
    flight.join();
    for (auto &r : first.runs) ASSERT_EQ(r.load(), 1);
}

TEST(pool, loop_in_flight_dropped_runs_no_more_items) {
    // Each item begun waits for the drop: the helpers begin one each at most.
    FlightItems items(100000);
    items.until_interrupted = true;
    {
        LoopInFlight flight(items.runs.size(), &items, FlightItems::block);
        if (pool_size() > 1) {
            EXPECT_TRUE(items.wait_started(1));
        }
    }
    const size_t started = items.started.load();
    EXPECT_LT(started, pool_size());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(items.started.load(), started);
    for (auto &r : items.runs) ASSERT_LE(r.load(), 1);
}

TEST(pool, loop_in_flight_join_answers_interrupts) {
    // Each item begun on a helper waits for the join to see the interrupt: every thread begins one at most.
    armed = true;
    polls = 0;
    InterruptScope scope(stop_when_armed);
    FlightItems items(100000);
    items.until_interrupted = true;
    LoopInFlight flight(items.runs.size(), &items, FlightItems::block);
    EXPECT_THROW(flight.join(), Interrupted);
    const size_t started = items.started.load();
    EXPECT_LE(started, pool_size());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(items.started.load(), started);
    armed = false;
}

TEST(pool, loop_in_flight_rethrows_what_its_items_throw) {
    // On a helper, a throw that left the item would end the process. An interrupt wins; otherwise the failure of
    // the lowest failing item, whichever thread met it first.
    struct Case {
        const char *what;
        bool interrupt;
        std::string want;
    } cases[] = {{"failures", false, "item 300"}, {"failures and an interrupt", true, "interrupted"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct Items {
            bool interrupt;
            static void block(void *ctx, size_t b, size_t e) {
                const bool interrupt = static_cast<Items *>(ctx)->interrupt;
                for (size_t i = b; i < e; ++i) {
                    if (interrupt && i == 100) throw Interrupted();
                    if (i == 300 || i == 700 || i == 1500) throw std::runtime_error(fmt::format("item {}", i));
                }
            }
        } items{c.interrupt};
        LoopInFlight flight(2000, &items, Items::block);
        std::string got;
        try {
            flight.join();
        } catch (const Interrupted &) {
            got = "interrupted";
        } catch (const std::runtime_error &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.want);
    }
}

// A child forked after parallel work: runs `body` under an alarm, so that a hang fails the test, and
// exits 0 when it returns true.
template <class Body>
int forked_status(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        std::_Exit(body() ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

// Whether `done()` came true within `limit`.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Every thread of the pool runs an item at once, or the latch never opens; and results are right.
bool whole_pool_works() {
    std::latch all(static_cast<std::ptrdiff_t>(pool_size()));
    par_for_each(std::views::iota(size_t{0}, pool_size()), [&](size_t) { all.arrive_and_wait(); }, 1);
    auto squares = par_map(std::views::iota(0, 5000), [](int x) { return x * x; });
    for (int x = 0; x < 5000; ++x) {
        if (squares[x] != x * x) return false;
    }
    return true;
}

// The same in a forked child. Under the sanitizers of GCC 12 a forked child cannot start threads safely:
// ThreadSanitizer stops a child that starts a thread with the id of one its parent had, and the allocator of
// AddressSanitizer may stay locked by a thread the child lacks. Under them the child starts none.
bool child_pool_works() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return whole_pool_works();
#endif
}

TEST(pool_fork, children_forked_after_loops_use_their_whole_pool) {
    // Forks at moments 0 to 2 ms after a loop meet the helpers spinning, going to sleep, asleep, leaving.
    std::mt19937 rng(7);
    for (int k = 0; k < 200; ++k) {
        par_for_each(std::views::iota(0, 64), [](int) { std::this_thread::sleep_for(std::chrono::microseconds(20)); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 2000);
        while (std::chrono::steady_clock::now() < until) {
        }
        const int status = forked_status(child_pool_works);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << k << ", status " << status;
    }
    EXPECT_TRUE(whole_pool_works());  // and so does the parent
}

// Items of the loops below: a few microseconds each, counted in `helper_items` while they run on a thread
// other than the loop's owner, so that a forked child can tell whether it inherited a helper mid-item.
std::thread::id loop_owner;
std::atomic<int> helper_items{0};
std::atomic<size_t> items_done{0};

// A second fork from the owner's hook, driven into the moment when a helper that the first fork paused is let go
// (`resumed`), before it counts itself running again: the chosen helper stays there until the second fork has
// waited for the helpers (`closed`); that fork then waits until the helper has paused again or begun an item, which
// the item holds until the fork is made. A gate that lets the helper run meanwhile gives the child a helper mid-item.
// Between the forks, items on helpers sleep, so that the others leave blocks to the chosen one, and the threads that
// the driving waits for get to run.
struct SecondFork {
    std::atomic<bool> first_closed{false};
    std::atomic<int> pauses{0};
    std::atomic<std::thread::id> chosen{};
    std::atomic<bool> closed{false};
    std::atomic<bool> chosen_paused{false};
    std::atomic<bool> made{false};
    std::atomic<bool> stuck{false};  // a wait above ran out

    void reset() {
        first_closed = false;
        pauses = 0;
        chosen = std::thread::id();
        closed = false;
        chosen_paused = false;
        made = false;
        stuck = false;
    }
    // Long enough for a thread starved on a loaded machine: a gate at fault shows as a child's exit 2, not here.
    void wait(bool (*done)()) {
        if (!wait_until(done, std::chrono::seconds(10))) stuck = true;
    }
} second_fork;

void drive_second_fork(detail::PoolStep step) {
    using detail::PoolStep;
    SecondFork &f = second_fork;
    const auto me = std::this_thread::get_id();
    if (step == PoolStep::paused) f.pauses++;
    if (step == PoolStep::closed && !f.first_closed.exchange(true)) return;
    if (step == PoolStep::resumed && f.first_closed.load()) {
        std::thread::id none;
        if (f.chosen.compare_exchange_strong(none, me)) f.wait([] { return second_fork.closed.load(); });
    } else if (step == PoolStep::closed) {
        f.closed = true;
        f.wait([] { return second_fork.chosen_paused.load() || helper_items.load() > 0; });
    } else if (step == PoolStep::paused && f.chosen.load() == me && f.closed.load()) {
        f.chosen_paused = true;
    }
}

// The moment the owner's hook forks in, held open while `hook_forks` is set, in the runs of owners_hook_forks:
// helpers that begin an item once 500 are done wait in it, so that they cannot end the loop before the hook forks,
// and the owner's items wait for one of them, so that the first fork meets a helper in the loop. That fork waits,
// asleep, for the helpers to pause between blocks: they are let go once the owner sleeps after its hook began, which
// it first does there. Let go as soon as the hook began, they could run to the end of the loop while the owner is off
// its CPU, and the fork would pause none.
std::atomic<int> hook_forks{0};
std::atomic<bool> hook_ran{false};
std::atomic<int> helpers_at_gate{0};
pid_t hook_owner_tid = 0;
std::atomic<const char *> gate_stuck{nullptr};  // what a wait at the gate waited for in vain

// Whether thread `tid` of this process sleeps (state S). Its name, before the state, may hold parentheses.
bool thread_asleep(pid_t tid) {
    std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
    std::string line;
    std::getline(in, line);
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

bool gate_holds() {
    return hook_forks.load() > 0 && !hook_ran.load() && gate_stuck.load() == nullptr && items_done.load() >= 500;
}

// As long as SecondFork::wait, for the same reason; once a wait ran out, the gate holds no more items.
void wait_at_gate(const char *what, bool (*done)()) {
    if (!wait_until(done, std::chrono::seconds(10))) gate_stuck = what;
}

int counted_item(size_t i) {
    const bool helper = std::this_thread::get_id() != loop_owner;
    if (helper) helper_items++;
    if (helper && gate_holds()) {
        helpers_at_gate++;
        wait_at_gate("a helper waited for the owner's hook to fork",
                     [] { return hook_ran.load() && thread_asleep(hook_owner_tid); });
    } else if (!helper && gate_holds()) {
        wait_at_gate("the owner waited for a helper to reach item 500", [] { return helpers_at_gate.load() > 0; });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (helper && second_fork.first_closed.load() && !second_fork.closed.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (helper && second_fork.closed.load() && !second_fork.made.load()) {
        second_fork.wait([] { return second_fork.made.load(); });
    }
    if (helper) helper_items--;
    items_done++;
    return static_cast<int>(3 * i);
}

std::vector<int> counted_loop(size_t n) {
    return par_map(std::views::iota(size_t{0}, n), counted_item, 1);
}

std::vector<int> counted_flight(size_t n) {
    std::vector<int> out(n);
    auto block = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = counted_item(i);
    };
    LoopInFlight flight(n, &block, [](void *ctx, size_t b, size_t e) { (*static_cast<decltype(block) *>(ctx))(b, e); });
    flight.join();
    return out;
}

bool counted_right(const std::vector<int> &out, size_t n) {
    bool right = out.size() == n;
    for (size_t i = 0; right && i < n; ++i) right = out[i] == static_cast<int>(3 * i);
    return right;
}

// Exit status of a forked child: 0 when no helper was mid-item at the fork, its loop came out right and its
// pool works; else which of these failed.
int child_verdict(int helper_items_at_fork, bool right) {
    if (helper_items_at_fork != 0) return 2;
    if (!right) return 3;
    return child_pool_works() ? 0 : 4;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
    return fmt::format("status {}", status);
}

// The hook of a loop's owner that forks, as a signal handler that forks does: `hook_forks` forks one after
// the other once 500 items are done and a helper waits at the gate, the second driven as above. Each child notes what
// it inherited and finishes the loop alone.
std::atomic<int> hook_forks_made{0};
bool in_hook_child = false;
int helper_items_at_hook_fork = -1;
std::vector<pid_t> hook_children;
bool fork_in_hook() {
    if (hook_ran.load() || items_done.load() < 500 || helpers_at_gate.load() == 0) return false;
    hook_ran = true;
    for (int k = 0; k < hook_forks.load(); ++k) {
        if (k == 1) {
            // The first fork paused no helper, so there is none to drive and the run fails; one that comes in late
            // and pauses must not wait for a second fork.
            if (second_fork.pauses.load() == 0) {
                second_fork.made = true;
                second_fork.closed = true;
                break;
            }
            second_fork.wait([] { return second_fork.chosen.load() != std::thread::id(); });
        }
        const pid_t pid = fork();
        if (pid == 0) {
            helper_items_at_hook_fork = helper_items.load();
            // The helper's block will never be done here: the loop would never end.
            if (helper_items_at_hook_fork != 0) std::_Exit(child_verdict(helper_items_at_hook_fork, false));
            in_hook_child = true;
            alarm(5);
            return false;
        }
        if (k == 1) second_fork.made = true;
        hook_children.push_back(pid);
        hook_forks_made++;
    }
    return false;
}

// What went wrong in a run of `forks` forks from the hook, in the parent; empty when nothing did.
std::vector<std::string> hook_run_faults(int forks, const std::vector<int> &out, size_t n) {
    std::vector<std::string> faults;
    if (!counted_right(out, n)) faults.push_back("wrong results in the parent");
    for (pid_t pid : hook_children) {
        int status = -1;
        waitpid(pid, &status, 0);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) faults.push_back("child " + status_text(status));
    }
    if (const char *what = gate_stuck.load()) faults.push_back(fmt::format("{}, in vain", what));
    if (second_fork.stuck.load()) faults.push_back("the driven fork waited in vain");
    if (forks == 2 && second_fork.pauses.load() == 0) faults.push_back("the first fork paused no helper");
    if (hook_forks_made.load() != forks) faults.push_back(fmt::format("{} forks of {}", hook_forks_made.load(), forks));
    if (forks == 2 && !second_fork.chosen_paused.load()) {
        faults.push_back("the helper that the first fork let go did not pause for the second");
    }
    return faults;
}

// Runs the cases below in this process, each child under an alarm; false, having said why, when one failed.
bool owners_hook_forks() {
    // The helpers that one fork lets go must be out of their blocks again when the next fork comes.
    struct Case {
        const char *what;
        std::vector<int> (*run)(size_t);
        int forks;
    } cases[] = {
        {"loop, one fork", counted_loop, 1},
        {"loop in flight, one fork", counted_flight, 1},
        {"loop, two forks in a row", counted_loop, 2},
        {"loop in flight, two forks in a row", counted_flight, 2},
    };
    constexpr size_t N = 4000;
    constexpr int REPEATS = 20;
    for (const Case &c : cases) {
        counted_loop(N);  // the helpers exist before the first fork
        detail::set_pool_test_hook(c.forks == 2 ? drive_second_fork : nullptr);
        for (int r = 0; r < REPEATS; ++r) {
            loop_owner = std::this_thread::get_id();
            hook_owner_tid = gettid();
            items_done = 0;
            hook_forks_made = 0;
            hook_ran = false;
            helpers_at_gate = 0;
            gate_stuck = nullptr;
            hook_children.clear();
            second_fork.reset();
            std::vector<int> out;
            {
                InterruptScope scope(fork_in_hook);
                hook_forks = c.forks;
                out = c.run(N);
                hook_forks = 0;
            }
            if (in_hook_child) std::_Exit(child_verdict(helper_items_at_hook_fork, counted_right(out, N)));
            const auto faults = hook_run_faults(c.forks, out, N);
            for (const auto &f : faults) fmt::print(stderr, "{}, run {}: {}\n", c.what, r, f);
            if (!faults.empty()) return false;
        }
    }
    detail::set_pool_test_hook(nullptr);
    return true;
}

// Runs `body` in a process of its own whose pool has `size` threads, under an alarm.
void expect_in_pool_of(const char *size, bool (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("RAYON_NUM_THREADS", size, 1);
            alarm(300);
            std::_Exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << size << " workers";
}

TEST(pool_fork, children_forked_from_the_owners_hook_finish_its_loop) {
    // Many threads on few cores: a helper that a fork lets go is often stopped between two steps.
    for (const char *size : {"8", "64"}) expect_in_pool_of(size, owners_hook_forks);
}

// Two threads fork at the same moment, again and again, while this thread runs loops. Returns the number of
// children that failed, having said how.
int forks_from_two_threads(int forks_each) {
    loop_owner = std::this_thread::get_id();
    std::barrier meet(2);
    std::atomic<int> finished{0};
    std::vector<pid_t> pids[2];
    auto forker = [&](int me) {
        for (int k = 0; k < forks_each; ++k) {
            meet.arrive_and_wait();
            const pid_t pid = fork();
            if (pid == 0) {
                const int at_fork = helper_items.load();
                alarm(20);
                std::_Exit(child_verdict(at_fork, true));
            }
            pids[me].push_back(pid);
        }
        finished++;
    };
    std::thread a(forker, 0), b(forker, 1);
    int failed = 0;
    while (finished.load() < 2) failed += !counted_right(counted_loop(2000), 2000);
    a.join();
    b.join();
    std::map<std::string, int> outcomes;
    for (auto &side : pids) {
        for (pid_t pid : side) {
            int status = -1;
            waitpid(pid, &status, 0);
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                failed++;
                outcomes[status_text(status)]++;
            }
        }
    }
    for (auto &[what, n] : outcomes) fmt::print(stderr, "{} children: {}\n", n, what);
    return failed;
}

TEST(pool_fork, forks_from_two_threads_at_once) {
    for (const char *size : {"8", "64"}) expect_in_pool_of(size, [] { return forks_from_two_threads(250) == 0; });
}

// A loop item on a helper forks. The fork does not wait for the thread that makes it; no other helper is
// mid-item then. In the child, the item starts a loop of its own, which gets a whole pool. This thread's items
// past the first 200 wait for the fork, so that a helper comes to one of those in every run, however busy the
// machine.
bool forks_from_helper_items(int repeats) {
    for (int r = 0; r < repeats; r++) {
        alarm(5);  // a run takes milliseconds; one that hangs ends the process soon
        loop_owner = std::this_thread::get_id();
        std::atomic<bool> forked{false};
        pid_t child = -1;
        auto out = par_map(std::views::iota(size_t{0}, size_t{2000}), [&](size_t i) {
            if (i >= 200 && std::this_thread::get_id() == loop_owner) {
                while (!forked.load()) std::this_thread::yield();
            } else if (i >= 200 && !forked.exchange(true)) {
                const pid_t pid = fork();
                if (pid == 0) {
                    const int at_fork = helper_items.load();
                    alarm(5);
                    std::_Exit(child_verdict(at_fork, true));
                }
                child = pid;
            }
            return counted_item(i);
        }, 1);
        if (!counted_right(out, 2000)) {
            fmt::print(stderr, "run {}: wrong results in the parent\n", r);
            return false;
        }
        if (child <= 0) {
            fmt::print(stderr, "run {}: no fork\n", r);
            return false;
        }
        int status = -1;
        waitpid(child, &status, 0);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            fmt::print(stderr, "run {}: child {}\n", r, status_text(status));
            return false;
        }
    }
    return true;
}

TEST(pool_fork, a_fork_from_a_helpers_item) {
    // A fork that waits for its own thread never returns: the alarm of its run ends it.
    for (const char *size : {"8", "64"}) expect_in_pool_of(size, [] { return forks_from_helper_items(100); });
}

// The status of a child once it ends, or after `limit`, when it is killed: a hung child is reported, not
// waited for.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = -1;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return status;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The pool's creation, held at its start until a fork made meanwhile has returned, or for 50 ms when the fork
// waits for the creation instead.
std::atomic<bool> creating{false};
std::atomic<int> forks_made{0};
void hold_creation(detail::PoolStep step) {
    if (step != detail::PoolStep::creating) return;
    creating = true;
    wait_until([] { return forks_made.load() > 0; }, std::chrono::milliseconds(50));
}

// In a child of a process that has no pool yet: two threads make their first pool calls at once, one of them
// held in the creation, while this thread forks, again and again until they are done. Each grandchild must use
// its pool within an alarm. Exits with the number of grandchildren that failed, and of wrong results.
[[noreturn]] void first_calls_among_forks() {
    alarm(20);
    detail::set_pool_test_hook(hold_creation);
    std::atomic<int> done{0}, wrong{0};
    auto first_call = [&] {
        auto squares = par_map(std::views::iota(0, 64), [](int x) { return x * x; });
        wrong += squares.size() != 64 || squares[63] != 63 * 63;
        done++;
    };
    std::thread a(first_call), b(first_call);
    wait_until([] { return creating.load(); }, std::chrono::seconds(5));
    std::vector<pid_t> children;
    while (children.empty() || (done.load() < 2 && children.size() < 20)) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(2);
            std::_Exit(pool_size() >= 1 && child_pool_works() ? 0 : 1);
        }
        children.push_back(pid);
        forks_made++;
    }
    a.join();
    b.join();
    int failed = 0;
    for (pid_t pid : children) {
        const int status = reap(pid, std::chrono::seconds(5));
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::_Exit(std::min(failed + wrong.load(), 100));
}

// Runs `trials` races, each in a process of its own, so that each meets a pool not made yet.
bool forks_while_the_pool_is_made(int trials) {
    int failed = 0;
    std::map<std::string, int> outcomes;
    for (int t = 0; t < trials; ++t) {
        const pid_t pid = fork();
        if (pid == 0) first_calls_among_forks();
        const int status = reap(pid, std::chrono::seconds(30));
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            failed++;
            outcomes[WIFEXITED(status) ? "children failed" : status_text(status)]++;
        }
    }
    for (auto &[what, n] : outcomes) fmt::print(stderr, "{} of {} trials: {}\n", n, trials, what);
    return failed == 0;
}

TEST(pool_fork, forks_while_the_pool_is_made) {
    for (const char *size : {"2", "8", "64"}) expect_in_pool_of(size, [] { return forks_while_the_pool_is_made(10); });
}

// The size is read from the process environment at first use: check it in a fresh process.
TEST(pool_env, sizes_beyond_core_count_run_that_many_threads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("RAYON_NUM_THREADS", "12", 1);
            alarm(120);  // a pool short of threads would leave the latch waiting forever
            if (pool_size() != 12) std::_Exit(1);
            std::latch all_running(12);
            par_for_each(std::views::iota(0, 12), [&](int) { all_running.arrive_and_wait(); });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(pool_env, size_one_runs_on_calling_thread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("RAYON_NUM_THREADS", "1", 1);
            auto me = std::this_thread::get_id();
            auto ids = par_map(std::views::iota(0, 1000), [](int) { return std::this_thread::get_id(); });
            bool all_here = std::all_of(ids.begin(), ids.end(), [&](auto id) { return id == me; });
            std::_Exit(pool_size() == 1 && all_here ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick
