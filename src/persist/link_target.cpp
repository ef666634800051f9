#include "persist/link_target.h"

#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace trelk {

namespace {

constexpr int kMaxLinkHops = 40;  // Linux's MAXSYMLINKS

// The directory part of `name` with its trailing slash ("" for a bare name),
// so that a relative link target can be appended to it.
std::string directory_prefix(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

bool read_link(const std::string& name, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

LinkTarget follow_links(const std::string& name) {
    LinkTarget t;
    t.path = name;
    for (int hops = 0;; ++hops) {
        if (::lstat(t.path.c_str(), &t.st) != 0) {
            // Missing (or unreachable): a save creates it, a load reports it.
            t.st = {};
            return t;
        }
        if (!S_ISLNK(t.st.st_mode)) {
            t.exists = true;
            return t;
        }
        std::string next;
        if (hops == kMaxLinkHops || !read_link(t.path, next)) {
            t.loop = hops == kMaxLinkHops;
            t.st = {};
            return t;
        }
        // The kernel resolves ".." in the target physically from the link's
        // own directory, which is exactly what this concatenation asks of it.
        t.path = (!next.empty() && next[0] == '/') ? next : directory_prefix(t.path) + next;
    }
}

const char* special_file_kind(const LinkTarget& target) {
    if (!target.exists) return nullptr;
    const mode_t m = target.st.st_mode;
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISSOCK(m)) return "a socket";
    return nullptr;
}

void refuse_special_file(const std::string& name, const LinkTarget& target) {
    const char* kind = special_file_kind(target);
    if (kind == nullptr) return;
    const std::string where =
        target.path == name ? "'" + name + "' is " : "'" + name + "' leads to '" + target.path + "', ";
    throw std::runtime_error("save_index: " + where + kind + ", not a regular file; nothing was written");
}

LinkTarget save_target(const std::string& name) {
    LinkTarget t = follow_links(name);
    if (t.loop) {
        throw std::runtime_error("save_index: '" + name + "' is a loop of symbolic links (or a chain of more than " +
                                 std::to_string(kMaxLinkHops) + "); nothing was written");
    }
    refuse_special_file(name, t);
    return t;
}

}  // namespace trelk
