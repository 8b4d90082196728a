#pragma once
// Where a file writer puts its bytes. A regular file is replaced whole: the bytes go to a new hidden
// file beside it, which takes its place only once complete, so a write that fails or is interrupted
// leaves the previous file, or its absence, as it was.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

/// The open destination of one write of `path`. A regular file, new or existing (a symbolic link is
/// followed), is written to ".<name>.XXXXXX" in its folder, which only its creator may open until the
/// commit; it then takes the replaced file's owner (where allowed), extended attributes (those the
/// process may set: an ACL, user labels) and permission bits, or, for a new file, what a file created in
/// the folder gets (0o666 less the umask, or the folder's default ACL). Anything else (a device, a pipe,
/// a folder, a path that does not resolve, one whose links lead elsewhere by their text, and a link to an
/// open file: /dev/fd/N, /proc/self/fd/N, /dev/stdout), and a file whose folder takes no new names, is
/// opened with truncation and written directly, as `FileHandle::create` does. A file that cannot be
/// replaced (another user's in a sticky folder, one mounted on its own) is overwritten with the complete
/// new file's bytes at the commit.
class FileReplacement {
public:
    /// Raises FileError(Io) "Failed to create file: {}" with the error that creating `path` gives.
    static FileReplacement open(const std::string &path);

    FileReplacement(FileReplacement &&o) noexcept;
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;
    /// Closes the file; a new file not committed is removed.
    ~FileReplacement();

    int fd() const { return fd_; }
    /// Whether the bytes go to a new file beside the target.
    bool replaces() const { return !temp_.empty(); }

    /// Ends a complete write: the new file takes its attributes, is flushed to storage and renamed over
    /// (or copied into) the target. Returns 0, or the error number of the failure; the destructor removes the new file.
    /// Polls the interrupt hook before the target changes: an interrupted write changes nothing.
    int commit();

private:
    // What the new file takes at the commit.
    struct Attributes {
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t mode = 0;
        std::vector<std::pair<std::string, std::string>> xattrs;
    };

    FileReplacement(int fd, std::string target, std::string temp, Attributes attributes)
        : fd_(fd), target_(std::move(target)), temp_(std::move(temp)), attributes_(std::move(attributes)) {}

    int fd_ = -1;
    std::string target_;
    std::string temp_;  // empty when writing directly or once committed
    Attributes attributes_;
};

}  // namespace tarnwick
