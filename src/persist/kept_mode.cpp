#include "persist/kept_mode.h"

#include <sys/stat.h>
#include <unistd.h>

namespace trelk {

KeptMode mode_to_keep(const LinkTarget& replaced) {
    KeptMode kept;
    if (!replaced.exists || !S_ISREG(replaced.st.st_mode)) return kept;
    kept.keep = true;
    kept.mode = replaced.st.st_mode & 0777;
    kept.uid = replaced.st.st_uid;
    kept.gid = replaced.st.st_gid;
    return kept;
}

mode_t creation_mode(const KeptMode& kept) { return kept.keep ? 0600 : 0666; }

void apply_kept_mode(int fd, const KeptMode& kept) {
    if (!kept.keep) return;
    // Ownership first: a change of owner clears permission bits on some
    // systems, and the bits below are what the file must end with.
    if (::fchown(fd, kept.uid, kept.gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), kept.gid);
    (void)::fchmod(fd, kept.mode);
}

}  // namespace trelk
