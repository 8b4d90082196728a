#include "utils/file_replacement.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

// Creates ".<name>.XXXXXX" beside `target` with `mode`, as open(O_CREAT) would create the target (so the
// umask and a folder's default ACL apply); -1 with errno set when it cannot.
int create_temp(const std::string &target, std::string &temp, mode_t mode) {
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
        int fd = retry_on_eintr([&] { return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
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

// The extended attributes of the open file `fd`, less those it may not read or that change meanwhile.
std::vector<std::pair<std::string, std::string>> read_xattrs(int fd) {
    std::vector<std::pair<std::string, std::string>> out;
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n <= 0) return out;
    std::string names(static_cast<size_t>(n), '\0');
    n = ::flistxattr(fd, names.data(), names.size());
    names.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    for (const char *name = names.c_str(), *end = name + names.size(); name < end; name += std::strlen(name) + 1) {
        ssize_t k = ::fgetxattr(fd, name, nullptr, 0);
        if (k < 0) continue;
        std::string value(static_cast<size_t>(k), '\0');
        k = ::fgetxattr(fd, name, value.data(), value.size());
        if (k < 0) continue;
        value.resize(static_cast<size_t>(k));
        out.emplace_back(name, std::move(value));
    }
    return out;
}

[[noreturn]] void creation_failed(int err) {
    throw FileError(FileError::Kind::Io, "Failed to create file: " + os_error_text(err));
}

}  // namespace

FileReplacement FileReplacement::open(const std::string &path) {
    // Whatever is not a regular file, and every path whose links do not lead to it by their text, goes
    // the old way, which also gives the old errors.
    auto direct = [&] { return FileReplacement(FileHandle::create(path).release(), path, "", {}); };
    if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return direct();
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT) return direct();
    std::optional<std::string> target = resolve_links(path, exists ? &st : nullptr);
    if (!target) return direct();
    auto cannot_create = [&] {
        // Writing in place would lose the file to the same shortage.
        if (exists && (errno == ENOSPC || errno == EDQUOT)) creation_failed(errno);
        // A folder that takes no new names may still hold a writable file.
        return direct();
    };
    // The file whose attributes the new one takes at the commit.
    int model;
    if (exists) {
        // A file this process may not write must fail as the truncating open did (root may write it),
        // also where the kernel guards files and links in shared folders: the same open, without
        // truncation.
        model = retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
        if (model < 0) creation_failed(errno);
    } else {
        // What open(O_CREAT, 0666) gives a new file in the folder (the umask, a default ACL, a set-group-ID
        // folder's group), taken from an empty one that nobody needs.
        std::string name;
        model = create_temp(*target, name, 0666);
        if (model < 0) return cannot_create();
        ::unlink(name.c_str());
    }
    FileHandle held = FileHandle::adopt(model);
    if (::fstat(model, &st) != 0) creation_failed(errno);
    Attributes attributes{st.st_uid, st.st_gid, st.st_mode & 07777, read_xattrs(model)};
    // Its creator's alone until complete: another user who opened it could read all that comes.
    std::string temp;
    int fd = create_temp(*target, temp, 0600);
    if (fd < 0) return cannot_create();
    return FileReplacement(fd, std::move(*target), std::move(temp), std::move(attributes));
}

FileReplacement::FileReplacement(FileReplacement &&o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, {})),
      attributes_(std::move(o.attributes_)) {}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

int FileReplacement::commit() {
    if (temp_.empty()) return 0;
    // Owner first, as a change of owner may clear set-ID bits; the mode last, as an ACL sets the group bits.
    // The ACL that a folder's default gave the new file goes, as the replaced file may have none. Failures
    // leave the new file as this process made it, as a copy would be.
    (void)!::fchown(fd_, attributes_.uid, attributes_.gid);
    (void)!::fremovexattr(fd_, "system.posix_acl_access");
    for (const auto &[name, value] : attributes_.xattrs) {
        (void)!::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0);
    }
    (void)!::fchmod(fd_, attributes_.mode);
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
