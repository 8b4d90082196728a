#pragma once
// Where a file writer puts its bytes. A regular file is replaced whole: the bytes go to a new hidden
// file beside it, which takes its place only once complete, so a write that fails or is interrupted
// leaves the previous file, or its absence, as it was.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/interrupt.hpp"

namespace tarnwick {

namespace detail {

/// Moments of a write at which tests change the target, as another process may.
enum class FileStep {
    found,  // the opening has followed the links to the target, before it checks the target
    looked,  // the commit has looked at the target, before the new file takes its attributes
};

/// Tests only: hook(step, target) is called at each step; null, the default, calls nothing.
void set_file_test_hook(void (*hook)(FileStep, const std::string &target)) noexcept;

}  // namespace detail

/// Binds a write of `path` to the process that begins it (a ProcessBoundScope): a process forked from a signal
/// handler at one of the writer call's polls stops there, with the internal failure "The write of {path} belongs
/// to process {pid}, which began it: a process forked from it cannot go on with it", or with the handler's own
/// interrupt. A writer call makes one before its first poll.
class WriteScope : public ProcessBoundScope {
public:
    explicit WriteScope(const std::string &path);
};

/// The open destination of one write of `path`, made on the stack of the writing call. A regular file, new or
/// existing (a symbolic link is followed), is written to ".<name>.XXXXXX" in its folder, which only its creator
/// may open until the commit; opening it neither creates nor changes the target.
///
/// At the commit the new file takes what the target has then: the owner, group, permission bits and extended
/// attributes of the file there, all that this process can see of them (an ordinary user sees no `trusted.*`
/// attributes, which so are not kept), or what a file created in the folder gets (0o666 less the umask, or the
/// folder's default ACL) where there is none. It is renamed into place when it could take all that and the file
/// there has no other name (hard link). Otherwise, and where the target cannot be renamed over (another user's
/// in a sticky folder, one mounted on its own), the complete new bytes are copied over the file there, which so
/// keeps all it had: under an exclusive lock (flock) that concurrent copies wait for, with the room reserved first,
/// written without truncating first, cut to length and flushed.
///
/// Anything else (a device, a pipe, a folder, a path that does not resolve, a link to an open file: /dev/fd/N,
/// /proc/self/fd/N, /dev/stdout), a file whose folder takes no new names, and one whose folder lets none go
/// (append-only), is opened with truncation and written directly, as `FileHandle::create` does.
///
/// The write belongs to the process that made it (WriteScope): a process forked meanwhile writes, renames and
/// removes nothing of it.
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

    /// Ends a complete write: the new file takes the target's place, or its bytes are copied over the file
    /// there. Returns 0, or the error number of the failure (the target then as it was, but for a copy that
    /// failed part way); the destructor removes the new file. Polls the interrupt hook, also while it waits for
    /// another writer's copy, until the target begins to change: an interrupted write changes nothing.
    int commit();

    /// What a file gets at the commit: the target's, or a new file's.
    struct Attributes {
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t mode = 0;
        std::vector<std::pair<std::string, std::string>> xattrs;  // sorted by name
    };

private:
    void open(const std::string &path);
    void open_directly(const std::string &path);

    WriteScope bound_;  // first: it covers every poll of the write, the opening included
    int fd_ = -1;
    std::string target_;
    std::string temp_;  // empty when writing directly or once committed
    std::optional<Attributes> new_file_;  // what a new file gets in the folder, when the target was absent
};

}  // namespace tarnwick
