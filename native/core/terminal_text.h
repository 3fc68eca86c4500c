// Outside text (from files, folders, servers, tools) made safe to show on a terminal.
#pragma once
#include <string>
#include <string_view>

namespace velmora::core {

// `utf8` with every C0 control (line breaks included), DEL and C1 control (which covers
// escape sequences) shown as \xNN; all other text, and bytes that are not UTF-8, unchanged.
std::string escape_controls(std::string_view utf8);

}  // namespace velmora::core
