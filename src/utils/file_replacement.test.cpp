#include "utils/file_replacement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "utils/file_testing.hpp"
#include "utils/interrupt.hpp"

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
                FileReplacement f = FileReplacement::open(target);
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
    EXPECT_FALSE(FileReplacement::open("/dev/null").replaces());
    EXPECT_EQ(file_error_text([&] { FileReplacement::open(dir.path.string()); }, FileError::Kind::Io),
              "Failed to create file: Is a directory (os error 21)");
    EXPECT_EQ(file_error_text([&] { FileReplacement::open(dir.file("no/such")); }, FileError::Kind::Io),
              "Failed to create file: No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir.path).empty());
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
            FileReplacement f = FileReplacement::open(c.links + std::to_string(c.fd));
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
