/*
 * Builds the name of a companion file in the target's own directory, shortening the base name from
 * its end when the suffix would not fit.
 */
#include "persist/sibling_names.h"

#include <algorithm>

namespace trelk {

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string sibling_name(const std::string& target, const std::string& suffix) {
    const std::size_t slash = target.find_last_of('/');
    const std::size_t base_at = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t base_len = target.size() - base_at;
    const std::size_t budget = std::min(std::max(base_len, kShortNameBudget), kNameMax);
    // With a 70-byte base name and a 9-byte suffix the budget is 70, so 61 bytes stay.
    std::size_t keep = budget > suffix.size() ? std::min(base_len, budget - suffix.size()) : 0;
    // Cutting before a continuation byte would split a character.
    while (keep > 0 && keep < base_len && is_utf8_continuation(target[base_at + keep])) --keep;
    return target.substr(0, base_at + keep) + suffix;
}

}  // namespace trelk
