// Where the scanner looks for GGUF files.
#include "core/model_folders.h"

namespace velmora::core {

std::vector<std::string> model_search_folders(bool windows) {
    // The user's own folders come first on both systems.
    std::vector<std::string> folders{"~/models", "~/.cache/velmora/models"};
    if (windows) {
        // Appended after the user folders; the order given is the search order.
        folders.insert(folders.end(), {"D:/models", "E:/models", "C:/models", "~/Desktop"});
    } else {
        folders.insert(folders.end(), {"/mnt/d/models", "/mnt/e/models", "/models", "/opt/models"});
    }
    return folders;
}

std::vector<std::string> lmstudio_model_folders() {
    // The same two folders are returned whatever the system.
    return {"~/.cache/lm-studio/models", "~/AppData/Roaming/LM Studio/models"};
}

}  // namespace velmora::core
