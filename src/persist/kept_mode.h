#pragma once

#include <sys/types.h>

#include "persist/link_target.h"

namespace trelk {

// What a replaced file had that its replacement keeps: permission bits,
// owner and group. A save replaces files by renaming new ones over them, and
// a new file would otherwise get the saver's defaults: a pair made private
// (0600; the sidecar holds cell barcodes) would come back readable by all.
struct KeptMode {
    bool keep = false;  // false: a new file keeps the usual default (0666 less the umask)
    mode_t mode = 0;    // permission bits only; set-id bits are not carried to a data file
    uid_t uid = 0;
    gid_t gid = 0;
};

// The mode to keep when `replaced` is an existing regular file.
KeptMode mode_to_keep(const LinkTarget& replaced);

// Permission bits to create the replacement with: owner-only while a kept
// mode is pending, so its content is never more exposed than either file,
// and 0666 (less the umask) for a new file.
mode_t creation_mode(const KeptMode& kept);

// Gives the finished replacement, open as `fd`, the kept owner and group
// where the saver may (root: both; a member of the group: the group), then
// the kept permission bits. Applied once the content is written, so a
// read-only original does not stop the save from writing its replacement.
// Best effort: a failure leaves the file owner-only, never more open.
void apply_kept_mode(int fd, const KeptMode& kept);

}  // namespace trelk
