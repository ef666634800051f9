#include "persist/pair_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persist/sibling_names.h"

namespace trelk {

namespace {

// Attempts to find a lock file that stays in place while it is taken; only a
// steady stream of removals by others could exhaust them.
constexpr int kLockAttempts = 100;

// True when `name` still leads to the open file `fd`; `empty` tells whether
// that file is empty, as every lock file is (a file of the user's that
// happens to bear the name is locked harmlessly, but never removed).
bool name_leads_to(int fd, const std::string& name, bool* empty = nullptr) {
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0) return false;
    if (empty != nullptr) *empty = S_ISREG(named.st_mode) && named.st_size == 0;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int open_lock_file(const std::string& name) {
    // O_NOFOLLOW: a link planted at the name must not lead the lock, or its
    // removal, anywhere else.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Another user's lock file: reading is enough to take flock locks.
    if (fd < 0 && errno == EACCES) fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

}  // namespace

std::string PairLock::file_for(const std::string& payload_target) { return sibling_name(payload_target, ".tmp-lock"); }

PairLock::PairLock(const std::string& payload_target, Mode mode) : name_(file_for(payload_target)), mode_(mode) {
    const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = open_lock_file(name_);
        if (fd < 0) return;
        int rc;
        while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            ::close(fd);
            return;
        }
        if (name_leads_to(fd, name_)) {
            fd_ = fd;
            return;
        }
        // Removed (or replaced) by its last holder while we waited for it.
        ::close(fd);
    }
}

PairLock::~PairLock() {
    if (fd_ < 0) return;
    // Only an exclusive holder may remove the file. A shared holder tries to
    // become one without waiting: if another holder or waiter is in the way,
    // that one removes it later.
    const bool sole = mode_ == Mode::exclusive || ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    bool empty = false;
    if (sole && name_leads_to(fd_, name_, &empty) && empty) ::unlink(name_.c_str());
    // Unlocked explicitly: a child forked meanwhile shares the descriptor and
    // would otherwise keep the lock until it exits.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace trelk
