#include "utils/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils/interruptible_io.hpp"

namespace tarnwick {

namespace {

std::string thread_name() {
    // The process's first thread is "main"; other threads have a name only when someone gave them one
    // that differs from the inherited process name.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (tid == getpid()) return "main";
    char own[32] = {0};
    char main_name[32] = {0};
    if (pthread_getname_np(pthread_self(), own, sizeof own) != 0) return "<unnamed>";
    FILE *f = fopen("/proc/self/comm", "r");
    if (f != nullptr) {
        if (fgets(main_name, sizeof main_name, f) == nullptr) main_name[0] = 0;
        fclose(f);
    }
    std::string mine(own), inherited(main_name);
    while (!inherited.empty() && inherited.back() == '\n') inherited.pop_back();
    if (mine.empty() || mine == inherited) return "<unnamed>";
    return mine;
}

}  // namespace

std::string panic_report(std::string_view message, std::source_location loc) {
    return fmt::format("\nthread '{}' ({}) panicked at {}:{}:{}:\n{}\n", thread_name(),
                       static_cast<long>(syscall(SYS_gettid)), loc.file_name(), loc.line(), loc.column(), message);
}

void panic(std::string message, std::source_location loc) {
    // An interrupt may cut the report short, but must not take the place of the failure being raised.
    write_fd(2, panic_report(message, loc), Polling::dropping);
    throw Panic(std::move(message));
}

}  // namespace tarnwick
