// POSIX path strings formed the way the host's os.path and glob form them.
#include "core/path_text.h"

namespace velmora::core {

std::string join_path(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

std::string glob_prefix(std::string_view folder) {
    const size_t last = folder.find_last_not_of('/');
    if (last != std::string_view::npos) folder = folder.substr(0, last + 1);
    return join_path(folder, "");
}

}  // namespace velmora::core
