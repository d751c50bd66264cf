// One kivor per working directory.
//
// Two runs in one directory would mix their result files and overwrite each other's safety backups, and
// a later restart would continue whichever wrote last. A run therefore holds an exclusive lock (flock) on
// the file kivor.lock in its working directory from its start to its end; a second kivor that finds the
// lock taken stops at once with a message naming the process that holds it. The kernel releases the lock
// when the process ends in any way (a killed run never blocks its own restart); a run that ends removes
// the file, and a file left by a killed run is taken over by the next one. In a parallel job only rank 0
// takes the lock: the ranks of one job share the directory by design.
//
// A directory in which the file cannot be created (read-only) is not locked: the run then stops at its
// first result file with the message of a failed write. A file system that does not support locks gets a
// warning and runs unlocked.
#pragma once

namespace kivor {

class RunLock {
public:
    // Takes the lock of the current directory, or stops (code 13) if another process holds it.
    RunLock();
    // Releases the lock and removes the lock file.
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace kivor
