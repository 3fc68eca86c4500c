// POSIX path strings formed the way the host's os.path and glob form them.
#pragma once
#include <string>
#include <string_view>

namespace velmora::core {

// os.path.join(a, b) for two parts: an absolute `b` replaces `a`.
std::string join_path(std::string_view a, std::string_view b);

// The prefix that recursive glob puts before paths found below `folder`: trailing
// slashes dropped (unless the folder is only slashes), then one slash added.
std::string glob_prefix(std::string_view folder);

}  // namespace velmora::core
