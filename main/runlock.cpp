#include "main/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/ffio.h"
#include "core/stop.h"

namespace kivor {

namespace {
constexpr const char* kLockFile = "kivor.lock";

// The process number that kivor.lock names, or "" when the path holds no plain file with a number (it
// may have been removed or replaced while its run goes on). Read without following a link and without
// blocking on a pipe.
std::string lock_holder() {
    const int fd = ::open(kLockFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    char buf[32] = {};
    ssize_t n = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string holder(buf, n > 0 ? std::size_t(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    if (holder.empty() || holder.size() > 10) return {};
    for (char c : holder)
        if (c < '0' || c > '9') return {};
    return holder;
}

[[noreturn]] void refuse_running(const std::string& holder) {
    say("ERROR: another kivor is running in this directory",
        holder.empty() ? std::string() : " (process " + holder + ")", ": it holds the lock");
    say("       on kivor.lock. Wait until it has finished, or run this model in a");
    say("       directory of its own");
    stop_code(13);
}

// What lies at the path kivor.lock when it is not a plain file ("" when it is one, or nothing is there).
std::string foreign_lock_path() {
    struct stat st;
    if (::lstat(kLockFile, &st) != 0 || S_ISREG(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(kLockFile, target, sizeof target - 1);
        return "a symbolic link" + (n > 0 ? " (to " + std::string(target, std::size_t(n)) + ")" : std::string());
    }
    if (S_ISDIR(st.st_mode)) return "a directory";
    return "not a plain file";
}

// Stops (code 13) when the path kivor.lock holds something other than a plain file.
void refuse_foreign_lock_path() {
    const std::string what = foreign_lock_path();
    if (what.empty()) return;
    say("ERROR: kivor.lock in this directory is ", what, ", not the lock file of a run");
    say("       Remove it (a run creates kivor.lock itself) and start kivor again");
    stop_code(13,
              "kivor.lock in the working directory is " + what + ": remove it, kivor creates its lock file itself.");
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

RunLock::RunLock() {
    // The directory itself: nothing that is put at, or taken from, the path kivor.lock can undo this lock.
    dir_fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool dir_locked = false;
    int dir_err = 0;
    if (dir_fd_ >= 0) {
        if (::flock(dir_fd_, LOCK_EX | LOCK_NB) == 0) {
            dir_locked = true;
        } else {
            dir_err = errno;
            if (dir_err == EWOULDBLOCK) refuse_running(lock_holder());
            ::close(dir_fd_);
            dir_fd_ = -1;
        }
    } else {
        dir_err = errno;
    }

    // The lock file, which names the process and is locked too (a file system that cannot lock a
    // directory still locks the file). A link, directory or other special file at its path is refused:
    // the lock must never be taken through a link or on something that is not this run's file.
    refuse_foreign_lock_path();
    // A few attempts: a run that ends may remove the file between our open and our lock.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO) continue;  // replaced since the check
            break;  // not creatable here: the run reports the unwritable directory at its first file
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) refuse_running(lock_holder());
            if (!dir_locked) {
                say("WARNING: could not lock kivor.lock (", std::strerror(err), "): a second kivor");
                say("         started in this directory would not be stopped");
            }
            return;
        }
        // Locked: but is it the plain file at that path? A run that ends removes it, and something else
        // may have been put there since the open.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::lstat(kLockFile, &named) == 0 &&
            same_file(held, named)) {
            file_fd_ = fd;
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
            return;
        }
        ::close(fd);
    }
    // Not creatable here (a read-only directory: the run reports it at its first file), or something not
    // a plain file was put at the path between the check and the open.
    refuse_foreign_lock_path();
    if (!dir_locked && dir_err != 0) {
        say("WARNING: could not lock this directory (", std::strerror(dir_err), "): a second kivor");
        say("         started in this directory would not be stopped");
    }
}

RunLock::~RunLock() {
    if (file_fd_ >= 0) {
        // Removed while still held, so that a run that opens the name from now on creates a new file; but
        // only if the path still is this run's file (one put in its place is someone else's).
        struct stat held, named;
        if (::fstat(file_fd_, &held) == 0 && ::lstat(kLockFile, &named) == 0 && same_file(held, named))
            ::unlink(kLockFile);
        ::close(file_fd_);
    }
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

}  // namespace kivor
