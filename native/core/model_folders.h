// Where the scanner looks for GGUF files: the user's folders ("~" not yet expanded), then the
// folders where people commonly keep models system-wide on this kind of system.
#pragma once
#include <string>
#include <vector>

namespace velmora::core {

// The native search folders, in search order; `windows` picks the drive folders and the
// desktop instead of the Linux mount points.
std::vector<std::string> model_search_folders(bool windows);

// LM Studio's model folders, searched on every system ("~" not yet expanded).
std::vector<std::string> lmstudio_model_folders();

// Ollama's system-wide store, tried after the user's own (~/.ollama/models).
inline constexpr const char *kSystemOllamaModels = "/usr/share/ollama/.ollama/models";

}  // namespace velmora::core
