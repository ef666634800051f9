#pragma once

#include <string>

#include <sys/stat.h>

namespace trelk {

// What a file name leads to once symbolic links are followed, the way the
// kernel follows them when the file is opened. A save replaces the file at
// the end of the chain, beside it, so that the links the user made stay
// links.
struct LinkTarget {
    std::string path;     // the final name; the given one when it is not a link
    bool exists = false;  // false: nothing there yet (a new file or a dangling link)
    bool loop = false;    // more links than the kernel follows; `path` is the last one reached
    struct stat st = {};  // of the final name, when it exists
};

// Follows `name` through up to 40 symbolic links (the kernel's own bound).
// A relative link is read relative to the directory holding it. Never opens
// anything, so a FIFO at the end of the chain cannot block the caller.
LinkTarget follow_links(const std::string& name);

// "a FIFO", "a character device", "a block device" or "a socket" for a target
// that exists and is neither a regular file nor a directory; nullptr
// otherwise. Directories are left to the callers' own messages.
const char* special_file_kind(const LinkTarget& target);

// Throws the refusal of save_target when `target`, reached from `name`, is a
// special file.
void refuse_special_file(const std::string& name, const LinkTarget& target);

// The file a save at `name` replaces (or creates). Throws std::runtime_error
// "save_index: '{name}' ..." when the chain of links loops or ends at a
// special file: replacing a device or a FIFO with an index file is never
// what the caller meant, and writing into one is no save.
LinkTarget save_target(const std::string& name);

}  // namespace trelk
