#pragma once
// Where a file writer puts its bytes. A regular file is replaced whole: the bytes go to a new hidden
// file beside it, which takes its place only once complete, so a write that fails or is interrupted
// leaves the previous file, or its absence, as it was.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/interrupt.hpp"

namespace tarnwick {

/// The open destination of one write of `path`, made on the stack of the writing call. A regular file, new or
/// existing (a symbolic link is followed), is written to ".<name>.XXXXXX" in its folder, which only its creator
/// may open until the commit. At the commit a new file takes what a file created in the folder gets (0o666 less
/// the umask, or the folder's default ACL) and is renamed into place. An existing file is replaced by the new one
/// only when the new one can take all that the old one had: its owner, group, permission bits and extended
/// attributes (this process must be able to see and set them all, trusted ones included), and no other name
/// (hard link); otherwise, and where it cannot be renamed over (another user's in a sticky folder, one mounted
/// on its own), the complete new bytes are copied over the old file, which so keeps all it had.
///
/// Anything else (a device, a pipe, a folder, a path that does not resolve, a link to an open file: /dev/fd/N,
/// /proc/self/fd/N, /dev/stdout), a file whose folder takes no new names, and one whose folder lets none go
/// (append-only), is opened with truncation and written directly, as `FileHandle::create` does.
///
/// The write belongs to the process that made it: a process forked from a signal handler while it runs stops
/// with an internal failure, writing, renaming and removing nothing.
class FileReplacement {
public:
    /// Raises FileError(Io) "Failed to create file: {}" with the error that creating `path` gives.
    explicit FileReplacement(const std::string &path);
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;
    /// Closes the file; a new file not committed is removed.
    ~FileReplacement();

    int fd() const { return fd_; }
    /// Whether the bytes go to a new file beside the target.
    bool replaces() const { return !temp_.empty(); }

    /// Ends a complete write: the new file takes the old one's place, or its bytes are copied over the old
    /// file. Returns 0, or the error number of the failure; the destructor removes the new file.
    /// Polls the interrupt hook before the target changes: an interrupted write changes nothing.
    int commit();

private:
    // What the new file takes at the commit.
    struct Attributes {
        bool existed = false;  // else what a new file in the folder gets
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t mode = 0;
        std::vector<std::pair<std::string, std::string>> xattrs;  // sorted
    };

    void open(const std::string &path);
    void open_directly(const std::string &path);
    /// Gives the new file the attributes (a new file what it can take, as a copy would); whether it may take
    /// the old file's place.
    bool take_attributes();

    ProcessBoundScope bound_;  // first: it covers every poll of the write, the opening included
    int fd_ = -1;
    std::string target_;
    std::string temp_;  // empty when writing directly or once committed
    Attributes attributes_;
};

}  // namespace tarnwick
