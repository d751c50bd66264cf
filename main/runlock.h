// One kivor per working directory.
//
// Two runs in one directory would mix their result files and overwrite each other's safety backups, and
// a later restart would continue whichever wrote last. A run therefore holds, from its start to its end,
// an exclusive lock (flock) on the working directory itself, and a second one on the file kivor.lock in
// it, which names the run's process; a second kivor that finds either lock taken stops at once (code 13)
// with a message naming the process that holds it. The lock of the directory cannot be undone by what
// lies at the path kivor.lock: removing that file, or putting another file in its place, during a run
// leaves the directory locked. A symbolic link, a directory or any other special file at the path
// kivor.lock is refused (code 13, "remove it") and never locked or written through; the file is opened
// without following links and checked (device and inode) to be the plain file at that path.
//
// The kernel releases both locks when the process ends in any way (a killed run never blocks its own
// restart); a run that ends removes kivor.lock if it still is its own file, and a plain file left by a
// killed run is taken over by the next one. In a parallel job only rank 0 takes the lock: the ranks of
// one job share the directory by design.
//
// A file system that can lock the file but not the directory is locked by the file alone. A directory
// in which the file cannot be created (read-only) is locked by the directory lock alone; the run then
// stops at its first result file with the message of a failed write. When neither lock can be taken the
// run gets a warning and runs unlocked.
#pragma once

namespace kivor {

class RunLock {
public:
    // Takes the lock of the current directory, or stops (code 13) if another process holds it or the
    // path kivor.lock holds something other than a plain file.
    RunLock();
    // Releases the locks and removes the lock file (if it still is this run's).
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    int dir_fd_ = -1;
    int file_fd_ = -1;
};

}  // namespace kivor
