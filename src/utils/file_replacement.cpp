#include "utils/file_replacement.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "utils/interrupt.hpp"
#include "utils/interruptible_io.hpp"
#include "utils/postcard_file.hpp"

namespace tarnwick {

namespace {

// The path that `path` leads to by the text of its symbolic links, where the new file must go, or nothing
// when that path does not name the file `want` (or, with none, no file). Links on procfs (/proc/<pid>/fd/N,
// which /dev/fd/N and /dev/stdout lead to) stand for open files: their text ("/memfd:x (deleted)", a name
// the file had, or one the caller still holds it open by) is no path to replace.
std::optional<std::string> resolve_links(std::string path, const struct stat *want) {
    // More links than this make the earlier stat fail with ELOOP.
    for (int hops = 0; hops < 64; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (want == nullptr && errno == ENOENT) return path;
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (want != nullptr && st.st_dev == want->st_dev && st.st_ino == want->st_ino) return path;
            return std::nullopt;
        }
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct statfs fs;
        if (::statfs(folder.c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) return std::nullopt;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
        std::string link(buf, static_cast<size_t>(n));
        path = link.front() == '/' || slash == std::string::npos ? link : folder + link;
    }
    return std::nullopt;
}

// Creates ".<name>.XXXXXX" beside `target` as open(O_CREAT) would create the target (so the umask and a
// folder's default ACL apply); -1 with errno set when it cannot.
int create_temp(const std::string &target, std::string &temp) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    // A name near the length limit must not fail only for the added characters.
    const std::string name = target.substr(dir.size(), 200);
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = (uint64_t{rd()} << 32) | rd();
        std::string suffix(6, '.');
        for (char &c : suffix) {
            c = ALPHABET[bits % (sizeof ALPHABET - 1)];
            bits /= sizeof ALPHABET - 1;
        }
        temp = dir + "." + name + "." + suffix;
        int fd = retry_on_eintr([&] { return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Copies the whole of `from` (open for reading) into `to`, truncated first; 0 or the error number. It
// does not poll for interrupts: once the target is truncated, stopping would leave it part written.
int copy_over(int from, const std::string &to) {
    int fd;
    do {
        fd = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    FileHandle out = FileHandle::adopt(fd);
    std::vector<char> buf(size_t{1} << 16);
    for (off_t at = 0;;) {
        ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        at += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t k = ::write(out.fd(), buf.data() + done, static_cast<size_t>(n - done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return k < 0 ? errno : EIO;
            done += k;
        }
    }
}

[[noreturn]] void creation_failed(int err) {
    throw FileError(FileError::Kind::Io, "Failed to create file: " + os_error_text(err));
}

}  // namespace

FileReplacement FileReplacement::open(const std::string &path) {
    // Whatever is not a regular file, and every path whose links do not lead to it by their text, goes
    // the old way, which also gives the old errors.
    auto direct = [&] { return FileReplacement(FileHandle::create(path).release(), path, ""); };
    if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return direct();
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT) return direct();
    std::optional<std::string> target = resolve_links(path, exists ? &st : nullptr);
    if (!target) return direct();
    if (exists) {
        // A file this process may not write must fail as the truncating open did (root may write it),
        // also where the kernel guards files and links in shared folders: the same open, without
        // truncation.
        int probe = retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
        if (probe < 0) creation_failed(errno);
        ::close(probe);
    }
    std::string temp;
    int fd = create_temp(*target, temp);
    if (fd < 0) {
        // Writing in place would lose the file to the same shortage.
        if (exists && (errno == ENOSPC || errno == EDQUOT)) creation_failed(errno);
        // A folder that takes no new names may still hold a writable file.
        return direct();
    }
    if (exists) {
        // Owner first: a change of owner may clear the set-user-ID bits that the mode then restores.
        // Failures leave the new file as this process made it, as a copy would be.
        (void)!::fchown(fd, st.st_uid, st.st_gid);
        (void)!::fchmod(fd, st.st_mode & 07777);
    }
    return FileReplacement(fd, std::move(*target), std::move(temp));
}

FileReplacement::FileReplacement(FileReplacement &&o) noexcept
    : fd_(std::exchange(o.fd_, -1)), target_(std::move(o.target_)), temp_(std::exchange(o.temp_, {})) {}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

int FileReplacement::commit() {
    if (temp_.empty()) return 0;
    // Renamed before its data reached the disk, the file could be empty after a crash.
    if (retry_on_eintr([&] { return ::fsync(fd_); }) != 0) return errno;
    check_interrupt();
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        // A sticky folder keeps another user's file from being replaced, and a file mounted on its own
        // cannot be: write such a file in place, as it always was.
        if (errno != EPERM && errno != EACCES && errno != EBUSY && errno != EXDEV) return errno;
        return copy_over(fd_, target_);
    }
    temp_.clear();
    return 0;
}

}  // namespace tarnwick
