#include "main/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/ffio.h"
#include "core/stop.h"

namespace kivor {

namespace {
constexpr const char* kLockFile = "kivor.lock";
}  // namespace

RunLock::RunLock() {
    // A few attempts: the run that held the lock may remove the file between our open and our lock.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return;  // not creatable here: the run reports the unwritable directory at its first file
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                char buf[32] = {};
                const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
                ::close(fd);
                std::string holder(buf, n > 0 ? std::size_t(n) : 0);
                while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
                say("ERROR: another kivor is running in this directory",
                    holder.empty() ? std::string() : " (process " + holder + ")", ": it holds the lock");
                say("       on kivor.lock. Wait until it has finished, or run this model in a");
                say("       directory of its own");
                stop_code(13);
            }
            ::close(fd);
            say("WARNING: could not lock kivor.lock (", std::strerror(err), "): a second kivor");
            say("         started in this directory would not be stopped");
            return;
        }
        // Locked: but is it still the file of that name? The run that held it removes it as it ends.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(kLockFile, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
            return;
        }
        ::close(fd);
    }
}

RunLock::~RunLock() {
    if (fd_ < 0) return;
    // Removed while still held, so that a run that opens the name from now on creates a new file.
    ::unlink(kLockFile);
    ::close(fd_);
}

}  // namespace kivor
