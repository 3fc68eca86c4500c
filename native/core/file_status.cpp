// What a path names, as the host's os.path checks see it: existence, kind and size.
#include "core/file_status.h"

#include <sys/stat.h>

namespace velmora::core {

std::optional<FileStatus> file_status(const std::string &path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStatus{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace velmora::core
