#include "utils/file_replacement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "utils/file_testing.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const Bytes PREVIOUS = {'o', 'l', 'd', '\n'};
const Bytes NEW = {'n', 'e', 'w', ' ', 'd', 'a', 't', 'a', '\n'};

bool stop_always() { return true; }

std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void put(const FileReplacement &f, const Bytes &b) {
    ASSERT_EQ(::write(f.fd(), b.data(), b.size()), ssize_t(b.size()));
}

// Only a commit puts the new file in place; every other end, an interrupt before the rename included,
// leaves the target as it was and removes the new file.
TEST(file_replacement, only_a_commit_replaces_the_target) {
    struct Case {
        const char *what;
        std::function<void(FileReplacement &)> end;
        bool replaced;
    } cases[] = {
        {"committed", [](FileReplacement &f) { EXPECT_EQ(f.commit(), 0); }, true},
        {"abandoned", [](FileReplacement &) {}, false},
        {"interrupted before the rename",
         [](FileReplacement &f) {
             InterruptScope scope(stop_always);
             EXPECT_THROW(f.commit(), Interrupted);
         },
         false},
    };
    for (const Case &c : cases) {
        for (bool existing : {true, false}) {
            TempDir dir;
            const std::string target = dir.file("target");
            if (existing) write_bytes(target, PREVIOUS);
            {
                FileReplacement f(target);
                EXPECT_TRUE(f.replaces()) << c.what;
                put(f, NEW);
                c.end(f);
            }
            if (c.replaced) {
                EXPECT_EQ(read_bytes(target), NEW) << c.what;
            } else if (existing) {
                EXPECT_EQ(read_bytes(target), PREVIOUS) << c.what;
            }
            EXPECT_EQ(names_in(dir.path),
                      (c.replaced || existing ? std::vector<std::string>{"target"} : std::vector<std::string>{}))
                << c.what << existing;
        }
    }
}

TEST(file_replacement, other_targets_are_opened_directly) {
    TempDir dir;
    EXPECT_FALSE(FileReplacement("/dev/null").replaces());
    EXPECT_EQ(file_error_text([&] { FileReplacement f(dir.path.string()); }, FileError::Kind::Io),
              "Failed to create file: Is a directory (os error 21)");
    EXPECT_EQ(file_error_text([&] { FileReplacement f(dir.file("no/such")); }, FileError::Kind::Io),
              "Failed to create file: No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir.path).empty());
}

// A POSIX ACL as the kernel keeps it in an extended attribute: version 2, then {tag, perm, id} entries.
std::string acl_bytes(std::initializer_list<std::array<uint32_t, 3>> entries) {
    std::string out;
    auto add = [&](auto v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); };
    add(uint32_t{2});
    for (const auto &[tag, perm, id] : entries) {
        add(uint16_t(tag));
        add(uint16_t(perm));
        add(id);
    }
    return out;
}

constexpr uint32_t NO_ID = 0xFFFFFFFF;
// user::rwx user:65534:rw- group::r-x mask::rwx other::r--, tags in the kernel's order.
const std::string ACL =
    acl_bytes({{0x01, 7, NO_ID}, {0x02, 6, 65534}, {0x04, 5, NO_ID}, {0x10, 7, NO_ID}, {0x20, 4, NO_ID}});
const char *const ACCESS_ACL = "system.posix_acl_access";

std::string xattr_of(const std::string &path, const char *name) {
    char buf[256];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

// What others see of a file: its mode, owner, ACL and a label (an empty text for none).
struct Looks {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string acl, label;
    bool operator==(const Looks &) const = default;
    friend void PrintTo(const Looks &l, std::ostream *os) {
        *os << std::oct << l.mode << std::dec << " " << l.uid << ":" << l.gid << ", ACL of " << l.acl.size()
            << " bytes, label '" << l.label << "'";
    }
};

Looks looks_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777, st.st_uid, st.st_gid, xattr_of(path, ACCESS_ACL), xattr_of(path, "user.label")};
}

// Until the commit only the creator may open the new file, whose contents are not complete; then it looks
// as the replaced file did (owner, set-ID bits, ACL, labels), or as a file that open(O_CREAT, 0666) makes
// in the folder.
TEST(file_replacement, new_file_is_private_until_it_takes_its_attributes_at_the_commit) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char *what;
        mode_t umask;
        bool default_acl, setgid_other_group;
    } folders[] = {
        {"umask 022", 022, false, false},
        {"umask 027", 027, false, false},
        {"default ACL", 022, true, false},
        {"set-group-ID folder of another group", 022, false, true},
    };
    for (const auto &c : folders) {
        if (c.setgid_other_group && !root) continue;
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", existing file" : ", new file"));
            TempDir dir;
            const std::string target = dir.file("target");
            if (c.default_acl &&
                ::setxattr(dir.path.c_str(), "system.posix_acl_default", ACL.data(), ACL.size(), 0) != 0) {
                GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
            }
            if (c.setgid_other_group) {
                ASSERT_EQ(::chown(dir.path.c_str(), 0, 65534), 0);
                ASSERT_EQ(::chmod(dir.path.c_str(), 02755), 0);
            }
            const mode_t saved_umask = ::umask(c.umask);
            Looks want;
            if (existing) {
                write_bytes(target, PREVIOUS);
                if (::setxattr(target.c_str(), "user.label", "kept", 4, 0) != 0) {
                    ::umask(saved_umask);
                    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
                }
                // In the default ACL's folder, a file without an ACL must not take the folder's.
                if (c.default_acl) {
                    ASSERT_EQ(::removexattr(target.c_str(), ACCESS_ACL), 0);
                } else {
                    ASSERT_EQ(::setxattr(target.c_str(), ACCESS_ACL, ACL.data(), ACL.size(), 0), 0);
                }
                if (root) {
                    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
                }
                ASSERT_EQ(::chmod(target.c_str(), 06750), 0);  // after the owner, which clears set-ID bits
                want = looks_of(target);
            } else {
                ::close(::open(dir.file("plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
                want = looks_of(dir.file("plain"));
            }
            {
                FileReplacement f(target);
                ASSERT_TRUE(f.replaces());
                struct stat st {};
                ASSERT_EQ(::fstat(f.fd(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                put(f, NEW);
                EXPECT_EQ(f.commit(), 0);
            }
            ::umask(saved_umask);
            EXPECT_EQ(read_bytes(target), NEW);
            EXPECT_EQ(looks_of(target), want);
        }
    }
}

// Another process changes the target while the write goes on, at the moment `step` of the write: the write ends
// as if the target had been so from the start, and never makes a file where none is left.
std::function<void(const std::string &)> g_change;
detail::FileStep g_step;
void change_at_step(detail::FileStep step, const std::string &target) {
    if (step != g_step || !g_change) return;
    auto change = std::exchange(g_change, nullptr);
    change(target);
}

struct ChangeAt {
    ChangeAt(detail::FileStep step, std::function<void(const std::string &)> change) {
        g_step = step;
        g_change = std::move(change);
        detail::set_file_test_hook(change_at_step);
    }
    ~ChangeAt() {
        detail::set_file_test_hook(nullptr);
        g_change = nullptr;
    }
};

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(file_replacement, a_target_changed_meanwhile_is_taken_as_it_is_then) {
    const mode_t umask = ::umask(022);
    ::umask(umask);
    const mode_t new_mode = S_IFREG | (0666 & ~umask);
    auto remove = [](const std::string &t) { ASSERT_EQ(::unlink(t.c_str()), 0); };
    auto fifo = [](const std::string &t) {
        ASSERT_EQ(::unlink(t.c_str()), 0);
        ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0);
    };
    struct Case {
        const char *what;
        detail::FileStep step;
        bool second_name;  // a file that takes the bytes by a copy
        std::function<void(const std::string &)> change;
        bool commit;
        bool made_anew;  // else it has the mode the target had when the commit looked
    } cases[] = {
        // The opening looks at the target, but must not make one that a failed write would leave.
        {"removed at the opening, the write failed", detail::FileStep::found, false, remove, false, true},
        {"removed at the opening", detail::FileStep::found, false, remove, true, true},
        // A copy would wait for good on a pipe, or fail on a missing file.
        {"removed before the copy", detail::FileStep::looked, true, remove, true, true},
        {"a pipe put there before the copy", detail::FileStep::looked, true, fifo, true, true},
        {"removed before the rename", detail::FileStep::looked, false, remove, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string target = dir.file("target");
        write_bytes(target, PREVIOUS);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        if (c.second_name) {
            ASSERT_EQ(::link(target.c_str(), dir.file("other").c_str()), 0);
        }
        ::alarm(10);  // a write that waits for a reader fails the test
        {
            ChangeAt change(c.step, c.change);
            FileReplacement f(target);
            ASSERT_TRUE(f.replaces());
            put(f, NEW);
            if (c.commit) {
                EXPECT_EQ(f.commit(), 0);
            }
        }
        ::alarm(0);
        std::vector<std::string> names = {"target"};
        if (!c.commit) names = {};
        if (c.second_name) names.insert(names.begin(), "other");
        EXPECT_EQ(names_in(dir.path), names);
        if (c.commit) {
            EXPECT_EQ(read_bytes(target), NEW);
            // Made anew, as a new file is.
            EXPECT_EQ(mode_of(target), c.made_anew ? new_mode : S_IFREG | 0600);
        }
        if (c.second_name) {
            EXPECT_EQ(read_bytes(dir.file("other")), PREVIOUS);
        }
    }
}

TEST(file_replacement, the_new_file_takes_the_attributes_the_target_has_at_the_commit) {
    // A file made private while it is written stays private: it is not readable again afterwards.
    TempDir dir;
    const std::string target = dir.file("target");
    write_bytes(target, PREVIOUS);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    if (::setxattr(target.c_str(), ACCESS_ACL, ACL.data(), ACL.size(), 0) != 0) {
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    {
        FileReplacement f(target);
        put(f, NEW);
        ASSERT_EQ(::removexattr(target.c_str(), ACCESS_ACL), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        EXPECT_EQ(f.commit(), 0);
    }
    EXPECT_EQ(read_bytes(target), NEW);
    EXPECT_EQ(mode_of(target), S_IFREG | 0600u);
    EXPECT_EQ(xattr_of(target, ACCESS_ACL), "");
}

// A hook that forks at its first poll, as a signal handler that forks does, and lets the child end before the parent
// goes on; the child's failure reports go nowhere.
pid_t g_forked = -1;
int g_child_status = -1;
bool fork_and_wait() {
    if (g_forked >= 0) return false;
    g_forked = ::fork();
    if (g_forked == 0) {
        ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), 2);
    } else {
        ::waitpid(g_forked, &g_child_status, 0);
    }
    return false;
}

TEST(file_replacement, a_child_forked_at_the_commit_leaves_the_write_to_its_parent) {
    // The child stops at the commit's first poll, renaming, copying and removing nothing; the parent's write then
    // ends as if no fork had happened.
    for (bool second_name : {false, true}) {
        SCOPED_TRACE(second_name ? "copied over" : "renamed");
        TempDir dir;
        const std::string target = dir.file("target");
        write_bytes(target, PREVIOUS);
        if (second_name) {
            ASSERT_EQ(::link(target.c_str(), dir.file("other").c_str()), 0);
        }
        g_forked = -1;
        std::string got;
        {
            InterruptScope scope(fork_and_wait);
            FileReplacement f(target);
            put(f, NEW);
            got = panic_text([&] { EXPECT_EQ(f.commit(), 0); });
        }
        if (g_forked == 0) {
            const bool stopped = got.starts_with("The write of " + target + " belongs to process ") &&
                                 read_bytes(target) == PREVIOUS;
            std::_Exit(stopped ? 0 : 1);
        }
        EXPECT_TRUE(WIFEXITED(g_child_status) && WEXITSTATUS(g_child_status) == 0) << g_child_status;
        EXPECT_EQ(got, "no failure");
        EXPECT_EQ(read_bytes(target), NEW);
        const std::vector<std::string> names = second_name ? std::vector<std::string>{"other", "target"}
                                                           : std::vector<std::string>{"target"};
        EXPECT_EQ(names_in(dir.path), names);
    }
}

// The link to an open file reads "/memfd:x (deleted)", "<folder>/#N (deleted)" or the file's name: no path
// to replace, and replacing the name would leave the open file as it was.
TEST(file_replacement, links_to_open_files_are_written_directly) {
    TempDir dir;
    const struct {
        const char *what;
        int fd;
        const char *links;
    } cases[] = {
        {"memfd", ::memfd_create("file_replacement_test", MFD_CLOEXEC), "/proc/self/fd/"},
        {"unlinked file", ::open(dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), "/dev/fd/"},
        {"named file", ::open(dir.file("named").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600), "/proc/self/fd/"},
    };
    for (const auto &c : cases) {
        ASSERT_GE(c.fd, 0) << c.what;
        FileHandle held = FileHandle::adopt(c.fd);
        ASSERT_EQ(::write(c.fd, PREVIOUS.data(), PREVIOUS.size()), ssize_t(PREVIOUS.size()));
        {
            FileReplacement f(c.links + std::to_string(c.fd));
            EXPECT_FALSE(f.replaces()) << c.what;
            put(f, NEW);
            EXPECT_EQ(f.commit(), 0) << c.what;
        }
        Bytes got(64);
        got.resize(size_t(std::max<ssize_t>(::pread(c.fd, got.data(), got.size(), 0), 0)));
        EXPECT_EQ(got, NEW) << c.what;
    }
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"named"});
    const fs::path stray = "/memfd:file_replacement_test (deleted)";
    EXPECT_FALSE(fs::exists(stray));
    fs::remove(stray);
}

}  // namespace
}  // namespace tarnwick
