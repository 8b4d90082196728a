#include "utils/file_replacement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

std::atomic<void (*)(detail::FileStep, const std::string &)> g_test_hook{nullptr};

void test_step(detail::FileStep step, const std::string &target) {
    if (auto hook = g_test_hook.load(std::memory_order_relaxed)) hook(step, target);
}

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

using Attributes = FileReplacement::Attributes;
using Xattrs = std::vector<std::pair<std::string, std::string>>;

// The extended attributes that `list` and `get` read (flistxattr and fgetxattr of a file, or llistxattr and
// lgetxattr of a path), sorted by name: those this process may see. Nothing when one it sees cannot be read.
template <class List, class Get>
std::optional<Xattrs> read_xattrs(List list, Get get) {
    Xattrs out;
    std::string names;
    for (;;) {
        ssize_t n = list(nullptr, 0);
        if (n < 0) {
            // A file system without them: the file has none.
            if (errno == ENOTSUP) return out;
            return std::nullopt;
        }
        names.resize(static_cast<size_t>(n));
        n = list(names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        // More names came meanwhile.
        if (errno != ERANGE) return std::nullopt;
    }
    for (const char *name = names.c_str(), *end = name + names.size(); name < end; name += std::strlen(name) + 1) {
        ssize_t k = get(name, nullptr, 0);
        std::string value(static_cast<size_t>(std::max<ssize_t>(k, 0)), '\0');
        if (k >= 0) k = get(name, value.data(), value.size());
        if (k < 0) {
            // Removed meanwhile.
            if (errno == ENODATA) continue;
            return std::nullopt;
        }
        value.resize(static_cast<size_t>(k));
        out.emplace_back(name, std::move(value));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<Xattrs> xattrs_of(int fd) {
    return read_xattrs([fd](char *list, size_t n) { return ::flistxattr(fd, list, n); },
                       [fd](const char *name, void *value, size_t n) { return ::fgetxattr(fd, name, value, n); });
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What is at a path: nothing, a regular file with what this process can see of its attributes, or anything else.
struct Found {
    enum class Kind { absent, regular, other } kind = Kind::other;
    struct stat st {};
    std::optional<Attributes> attributes;  // of a regular file; nothing when some cannot be read
};

Found look_at(const std::string &path) {
    Found f;
    for (int tries = 0; tries < 4; ++tries) {
        if (::lstat(path.c_str(), &f.st) != 0) {
            f.kind = errno == ENOENT ? Found::Kind::absent : Found::Kind::other;
            return f;
        }
        if (!S_ISREG(f.st.st_mode)) {
            f.kind = Found::Kind::other;
            return f;
        }
        f.kind = Found::Kind::regular;
        std::optional<Xattrs> xattrs = read_xattrs(
            [&](char *list, size_t n) { return ::llistxattr(path.c_str(), list, n); },
            [&](const char *name, void *value, size_t n) { return ::lgetxattr(path.c_str(), name, value, n); });
        // One file's attributes at one moment: read again when another process changed them meanwhile.
        struct stat again;
        if (::lstat(path.c_str(), &again) == 0 && same_file(again, f.st) && again.st_ctim.tv_sec == f.st.st_ctim.tv_sec &&
            again.st_ctim.tv_nsec == f.st.st_ctim.tv_nsec) {
            if (xattrs) f.attributes = Attributes{f.st.st_uid, f.st.st_gid, f.st.st_mode & 07777, std::move(*xattrs)};
            return f;
        }
    }
    // Still changing: a copy keeps whatever it has.
    return f;
}

// What open(O_CREAT, 0666) gives a new file in the folder of `target` (the umask, a default ACL, a set-group-ID
// folder's group), taken from an empty one that nobody needs; 0, or the error number of the failure.
int new_file_attributes(const std::string &target, Attributes &out) {
    std::string name;
    const int fd = create_temp(target, name, 0666);
    if (fd < 0) return errno;
    FileHandle held = FileHandle::adopt(fd);
    struct stat st;
    std::optional<Xattrs> xattrs = xattrs_of(fd);
    if (::unlink(name.c_str()) != 0 || ::fstat(fd, &st) != 0) return errno;
    out = {st.st_uid, st.st_gid, st.st_mode & 07777, xattrs ? std::move(*xattrs) : Xattrs{}};
    return 0;
}

// Gives the open file `fd` the attributes `a`, as far as the kernel lets this process; whether it has them all.
bool take_attributes(int fd, const Attributes &a) {
    // Owner first, as a change of owner may clear set-ID bits; the mode last, as an ACL sets the group bits.
    (void)!::fchown(fd, a.uid, a.gid);
    // What `a` lacks goes: the ACL that a folder's default gave the new file, or what an earlier try set.
    if (std::optional<Xattrs> had = xattrs_of(fd)) {
        for (const auto &[name, value] : *had) {
            if (!std::binary_search(a.xattrs.begin(), a.xattrs.end(), std::pair(name, std::string()),
                                    [](const auto &x, const auto &y) { return x.first < y.first; })) {
                (void)!::fremovexattr(fd, name.c_str());
            }
        }
    }
    for (const auto &[name, value] : a.xattrs) {
        (void)!::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
    }
    (void)!::fchmod(fd, a.mode);
    // What the kernel allowed, as others will see it.
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_uid == a.uid && now.st_gid == a.gid && (now.st_mode & 07777) == a.mode &&
           xattrs_of(fd) == a.xattrs;
}

// copy_over's answer when the target is no longer the file that was to get the bytes.
constexpr int TARGET_CHANGED = -1;

// Copies the `size` bytes of `from` over the regular file `seen` at `to`: 0, the error number of the failure, or
// TARGET_CHANGED. Concurrent copies of this module wait for each other's end (an exclusive lock on the file from
// before its first byte changes to after its flush), so that the file ends as one whole copy; the wait polls.
int copy_over(int from, off_t size, const std::string &to, const struct stat &seen) {
    // Never waits for the other end of a pipe put there meanwhile, nor follows a link.
    const int fd = retry_on_eintr([&] { return ::open(to.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR ? TARGET_CHANGED : errno;
    FileHandle out = FileHandle::adopt(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (!same_file(st, seen)) return TARGET_CHANGED;
    if (retry_on_eintr([&] { return ::flock(fd, LOCK_EX); }) != 0) return errno;
    // Another writer may have replaced or removed it while this one waited.
    struct stat now;
    if (::lstat(to.c_str(), &now) != 0 || !same_file(now, st)) return TARGET_CHANGED;
    // Room first, where the file system can reserve it, so that a full disk fails with the old bytes whole.
    if (size > 0 && retry_on_eintr([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); }) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
    // From here on the old bytes change: nothing may stop the copy part way.
    std::vector<char> buf(size_t{1} << 16);
    for (off_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(buf.size())));
        const ssize_t n = retry_on_eintr([&] { return ::pread(from, buf.data(), want, at); }, Polling::none);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        if (write_all(fd, buf.data(), static_cast<size_t>(n), Polling::none) < static_cast<size_t>(n)) return errno;
        at += n;
    }
    if (retry_on_eintr([&] { return ::ftruncate(fd, size); }, Polling::none) != 0) return errno;
    if (retry_on_eintr([&] { return ::fsync(fd); }, Polling::none) != 0) return errno;
    // Closing the file lets the next copy in.
    return 0;
}

[[noreturn]] void creation_failed(int err) {
    throw FileError(FileError::Kind::Io, "Failed to create file: " + os_error_text(err));
}

}  // namespace

void detail::set_file_test_hook(void (*hook)(FileStep, const std::string &)) noexcept {
    g_test_hook.store(hook, std::memory_order_relaxed);
}

WriteScope::WriteScope(const std::string &path)
    : ProcessBoundScope(fmt::format("The write of {} belongs to process {}, which began it: a process forked from "
                                    "it cannot go on with it",
                                    path, ::getpid())) {}

FileReplacement::FileReplacement(const std::string &path) : bound_(path) { open(path); }

void FileReplacement::open(const std::string &path) {
    if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return open_directly(path);
    // Whatever is not a regular file, and every path whose links do not lead to it by their text, goes the old
    // way, which also gives the old errors.
    std::optional<Destination> target = resolve_links(path);
    if (!target || append_only(folder_of(target->path))) return open_directly(path);
    test_step(detail::FileStep::found, target->path);
    if (target->exists) {
        // A file this process may not write must fail as the truncating open did (root may write it), also where
        // the kernel guards files and links in shared folders: the same open, which neither creates nor truncates.
        const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); });
        if (fd >= 0) {
            FileHandle held = FileHandle::adopt(fd);
            struct stat st;
            if (::fstat(fd, &st) != 0) creation_failed(errno);
            // Another process put something else there meanwhile.
            if (!S_ISREG(st.st_mode)) return open_directly(path);
        } else if (errno == ENOENT) {
            // Removed meanwhile: a new file, which a failed write does not leave behind.
            target->exists = false;
        } else if (errno == ENXIO) {
            // A pipe without a reader put there meanwhile.
            return open_directly(path);
        } else {
            creation_failed(errno);
        }
    }
    if (!target->exists) {
        Attributes fresh;
        if (const int err = new_file_attributes(target->path, fresh); err != 0) {
            // A folder that takes no new names, or lets none go (it would keep every hidden file too), gets the
            // file directly, as it always did.
            return open_directly(path);
        }
        new_file_ = std::move(fresh);
    }
    // Its creator's alone until complete: another user who opened it could read all that comes.
    fd_ = create_temp(target->path, temp_, 0600);
    if (fd_ < 0) {
        temp_.clear();
        // Writing in place would lose the file to the same shortage.
        if (target->exists && (errno == ENOSPC || errno == EDQUOT)) creation_failed(errno);
        // A folder that takes no new names may still hold a writable file.
        return open_directly(path);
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

int FileReplacement::commit() {
    if (temp_.empty()) return 0;
    struct stat own;
    if (::fstat(fd_, &own) != 0) return errno;
    bool flushed = false;
    // Other processes may change the target meanwhile: each try takes what is there then.
    for (;;) {
        check_interrupt();
        const Found found = look_at(target_);
        test_step(detail::FileStep::looked, target_);
        const bool regular = found.kind == Found::Kind::regular;
        bool renames = true;
        if (regular) {
            // Another name of the file would keep the old bytes.
            renames = found.st.st_nlink == 1 && found.attributes && take_attributes(fd_, *found.attributes);
        } else {
            if (!new_file_) {
                Attributes fresh;
                if (const int err = new_file_attributes(target_, fresh); err != 0) return err;
                new_file_ = std::move(fresh);
            }
            (void)take_attributes(fd_, *new_file_);
        }
        if (renames) {
            // Renamed before its data reached the disk, the file could be empty after a crash.
            if (!flushed && retry_on_eintr([&] { return ::fsync(fd_); }) != 0) return errno;
            flushed = true;
            check_interrupt();
            if (::rename(temp_.c_str(), target_.c_str()) == 0) {
                temp_.clear();
                return 0;
            }
            // A sticky folder keeps another user's file from being replaced, and a file mounted on its own
            // cannot be: such a file gets the bytes copied over it.
            if (!regular || (errno != EPERM && errno != EACCES && errno != EBUSY && errno != EXDEV)) return errno;
        }
        if (const int err = copy_over(fd_, own.st_size, target_, found.st); err != TARGET_CHANGED) return err;
    }
}

}  // namespace tarnwick
