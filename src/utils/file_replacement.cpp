#include "utils/file_replacement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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

// "dir/" of "dir/name", "" of "name".
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The regular file that `path` names, or the path where a new one goes, when its links lead there by their text.
struct Destination {
    std::string path;
    bool exists;
};

// Follows the symbolic links of `path` by their text. Nothing when it ends at anything but a regular file or
// no file, or at a link on procfs: /proc/<pid>/fd/N (which /dev/fd/N and /dev/stdout lead to) stands for an open
// file, and its text ("/memfd:x (deleted)", a name the file had, or one the caller still holds it open by) is no
// path to replace.
std::optional<Destination> resolve_links(std::string path) {
    // More links than this fail to open with ELOOP.
    for (int hops = 0; hops < 64; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return Destination{std::move(path), false};
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode)) return Destination{std::move(path), true};
            return std::nullopt;
        }
        const std::string folder = folder_of(path);
        struct statfs fs;
        if (::statfs(folder.empty() ? "." : folder.c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
            return std::nullopt;
        }
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
        std::string link(buf, static_cast<size_t>(n));
        path = link.front() == '/' ? link : folder + link;
    }
    return std::nullopt;
}

// Whether `folder` is marked append-only: it takes new names but lets none go, so that a hidden file made there
// could be neither renamed into place nor removed.
bool append_only(const std::string &folder) {
    struct statx stx;
    return ::statx(AT_FDCWD, folder.empty() ? "." : folder.c_str(), AT_STATX_SYNC_AS_STAT, 0, &stx) == 0 &&
           (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Creates ".<name>.XXXXXX" beside `target` with `mode`, as open(O_CREAT) would create the target (so the
// umask and a folder's default ACL apply); -1 with errno set when it cannot.
int create_temp(const std::string &target, std::string &temp, mode_t mode) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string dir = folder_of(target);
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
    int fd = retry_on_eintr([&] { return ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }, Polling::none);
    if (fd < 0) return errno;
    FileHandle out = FileHandle::adopt(fd);
    std::vector<char> buf(size_t{1} << 16);
    for (off_t at = 0;;) {
        ssize_t n = retry_on_eintr([&] { return ::pread(from, buf.data(), buf.size(), at); }, Polling::none);
        if (n < 0) return errno;
        if (n == 0) return 0;
        at += n;
        if (write_all(out.fd(), buf.data(), static_cast<size_t>(n), Polling::none) < static_cast<size_t>(n)) {
            return errno;
        }
    }
}

// The extended attributes of the open file `fd` that this process may read, sorted by name.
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
    std::sort(out.begin(), out.end());
    return out;
}

// Whether this process sees the trusted attributes of files on the file system of `fd`: they are hidden from
// a process that may not set them, which so cannot tell whether a file has any.
bool sees_trusted_xattrs(int fd) {
    static constexpr char PROBE[] = "trusted.tarnwick.probe";
    if (::fsetxattr(fd, PROBE, "", 0, XATTR_CREATE) == 0) {
        (void)::fremovexattr(fd, PROBE);
        return true;
    }
    // A file system without them: no file there has any.
    return errno == ENOTSUP;
}

[[noreturn]] void creation_failed(int err) {
    throw FileError(FileError::Kind::Io, "Failed to create file: " + os_error_text(err));
}

}  // namespace

FileReplacement::FileReplacement(const std::string &path)
    : bound_(fmt::format("The write of {} belongs to process {}, which began it: a process forked from it cannot "
                         "go on with it",
                         path, ::getpid())) {
    open(path);
}

void FileReplacement::open(const std::string &path) {
    if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return open_directly(path);
    // Whatever is not a regular file, and every path whose links do not lead to it by their text, goes the old
    // way, which also gives the old errors.
    std::optional<Destination> target = resolve_links(path);
    if (!target || append_only(folder_of(target->path))) return open_directly(path);
    auto cannot_create = [&] {
        // Writing in place would lose the file to the same shortage.
        if (target->exists && (errno == ENOSPC || errno == EDQUOT)) creation_failed(errno);
        // A folder that takes no new names may still hold a writable file.
        open_directly(path);
    };
    // The file whose attributes the new one takes at the commit.
    int model;
    if (target->exists) {
        // A file this process may not write must fail as the truncating open did (root may write it),
        // also where the kernel guards files and links in shared folders: the same open, without
        // truncation.
        model = retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
        if (model < 0) creation_failed(errno);
    } else {
        // What open(O_CREAT, 0666) gives a new file in the folder (the umask, a default ACL, a set-group-ID
        // folder's group), taken from an empty one that nobody needs.
        std::string name;
        model = create_temp(target->path, name, 0666);
        if (model < 0) return cannot_create();
        if (::unlink(name.c_str()) != 0) {
            // A folder that lets no name go would keep every hidden file too.
            ::close(model);
            return open_directly(path);
        }
    }
    FileHandle held = FileHandle::adopt(model);
    struct stat st;
    if (::fstat(model, &st) != 0) creation_failed(errno);
    // Another process put something else there meanwhile.
    if (!S_ISREG(st.st_mode)) return open_directly(path);
    attributes_ = {target->exists, st.st_uid, st.st_gid, st.st_mode & 07777, read_xattrs(model)};
    // Its creator's alone until complete: another user who opened it could read all that comes.
    fd_ = create_temp(target->path, temp_, 0600);
    if (fd_ < 0) {
        temp_.clear();
        return cannot_create();
    }
    target_ = std::move(target->path);
}

void FileReplacement::open_directly(const std::string &path) {
    fd_ = FileHandle::create(path).release();
    target_ = path;
}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    // A process forked meanwhile leaves its parent's file alone.
    if (!temp_.empty() && ::getpid() == bound_.owner()) ::unlink(temp_.c_str());
}

bool FileReplacement::take_attributes() {
    const Attributes &a = attributes_;
    // Another name of the file would keep the old data, and attributes this process cannot see would be lost.
    // The file there now, as other writers may have replaced the one seen at the opening meanwhile.
    struct stat now;
    if (a.existed && ((::lstat(target_.c_str(), &now) == 0 && now.st_nlink > 1) || !sees_trusted_xattrs(fd_))) {
        return false;
    }
    // Owner first, as a change of owner may clear set-ID bits; the mode last, as an ACL sets the group bits.
    // The ACL that a folder's default gave the new file goes, as the replaced file may have none.
    (void)!::fchown(fd_, a.uid, a.gid);
    (void)!::fremovexattr(fd_, "system.posix_acl_access");
    for (const auto &[name, value] : a.xattrs) {
        (void)!::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0);
    }
    (void)!::fchmod(fd_, a.mode);
    if (!a.existed) return true;
    // What the kernel allowed, as others will see it.
    return ::fstat(fd_, &now) == 0 && now.st_uid == a.uid && now.st_gid == a.gid && (now.st_mode & 07777) == a.mode &&
           read_xattrs(fd_) == a.xattrs;
}

int FileReplacement::commit() {
    if (temp_.empty()) return 0;
    const bool whole = take_attributes();
    // Renamed before its data reached the disk, the file could be empty after a crash.
    if (whole && retry_on_eintr([&] { return ::fsync(fd_); }) != 0) return errno;
    check_interrupt();
    if (whole) {
        if (::rename(temp_.c_str(), target_.c_str()) == 0) {
            temp_.clear();
            return 0;
        }
        // A sticky folder keeps another user's file from being replaced, and a file mounted on its own
        // cannot be: write such a file in place, as it always was.
        if (errno != EPERM && errno != EACCES && errno != EBUSY && errno != EXDEV) return errno;
    }
    return copy_over(fd_, target_);
}

}  // namespace tarnwick
