#pragma once

#include <cstddef>
#include <string>

namespace trelk {

// Longest base name a save derives for the files it keeps beside a short
// name; below it, companions of short names keep the whole name visible.
inline constexpr std::size_t kShortNameBudget = 64;
// The file-name limit of every Linux file system a save targets.
inline constexpr std::size_t kNameMax = 255;

// The name of a file a save keeps beside `target` for a while (temporaries,
// the backup link, the lock): "{stem}{suffix}" in the directory of `target`,
// where stem is the base name of `target`, cut short when needed so the new
// base name is no longer than the longer of the target's base name and
// kShortNameBudget (and never than kNameMax). Whenever `target` fits in its
// directory, so do its companions. The cut never splits a UTF-8 sequence, so
// names that were valid UTF-8 stay valid for file systems that insist on it.
std::string sibling_name(const std::string& target, const std::string& suffix);

}  // namespace trelk
