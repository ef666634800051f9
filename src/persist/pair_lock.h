#pragma once

#include <string>

namespace trelk {

// An advisory lock (flock) per index file pair. A save holds it exclusively
// around its two renames, so that two saves of the same path never
// interleave them (one's payload beside the other's sidecar); a load holds it
// shared while it reads, so it never sees a pair halfway through a commit.
//
// It lives on an empty file beside the payload's final name,
// "{payload}.tmp-lock", cut near the name limit like the save's temporaries
// so that it fits wherever the payload does. It never ends in ".meta", so it
// is nobody's sidecar, and its name is no common convention, so a user's own
// "{payload}.lock" (held by flock(1) around a script, say) cannot deadlock a
// save. The file exists only while the lock is held or awaited: whoever
// holds it exclusively last removes it. That is safe because every taker
// checks, once it holds the lock, that the name still leads to the file it
// locked, and starts over otherwise.
//
// Best effort: where the lock file cannot be made (a read-only directory,
// for example, where no save can happen either) or the file system offers
// no flock, the caller goes on without the lock.
class PairLock {
public:
    enum class Mode { shared, exclusive };

    PairLock(const std::string& payload_target, Mode mode);
    ~PairLock();
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

    bool held() const { return fd_ >= 0; }

    // The lock file of the pair whose payload's final name is `payload_target`.
    static std::string file_for(const std::string& payload_target);

private:
    std::string name_;
    Mode mode_;
    int fd_ = -1;
};

}  // namespace trelk
