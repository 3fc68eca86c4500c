// Recursive search for files by name suffix, with the host's recursive-glob rules
// ("<folder>/**/*<suffix>"), plus protection against symbolic-link loops.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

struct FoundFile {
    std::string path;                     // folder prefix joined with the relative path
    std::optional<uint64_t> size_bytes;  // empty when the entry could not be stat'ed
};

// Every entry at any depth below `folder` (directly in it included) whose name ends
// with `suffix` (case-sensitive) and does not start with a dot. Hidden directories are
// not entered; symbolic links are followed, except into a directory that is already on
// the current walk path (a loop). Unreadable directories are skipped. Order: the
// matches of a directory in directory order, then its subdirectories depth-first.
// `folder` is taken literally (no pattern characters).
std::vector<FoundFile> find_files_with_suffix(std::string_view folder, std::string_view suffix);

}  // namespace velmora::core
