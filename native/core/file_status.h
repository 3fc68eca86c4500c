// What a path names, as the host's os.path checks see it: existence, kind and size.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

struct FileStatus {
    bool regular;
    bool directory;
    uint64_t size_bytes;
};

// stat() with symbolic links followed; none when the path names nothing reachable, or
// holds an embedded NUL (which os.path.exists treats as missing).
std::optional<FileStatus> file_status(const std::string &path);
inline bool path_exists(const std::string &path) { return file_status(path).has_value(); }

// The last component of a path: what follows the last slash (all of it without one).
std::string_view base_name(std::string_view path);

}  // namespace velmora::core
