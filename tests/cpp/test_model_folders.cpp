// The scanner's search folders: the user's own first, then the system's, per kind of system.
#include "core/model_folders.h"

#include <gtest/gtest.h>

using namespace velmora::core;

// Checks that model_search_folders puts the two user folders ahead of the system folders, with a
// different system list when its flag is true, and checks the fixed LM Studio folder list. `with`
// builds each expected list by appending the system part to the user part.
TEST(ModelFolders, UserFoldersFirstThenThoseOfTheSystem) {
    const std::vector<std::string> user{"~/models", "~/.cache/velmora/models"};
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = user;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    EXPECT_EQ(model_search_folders(false), with({"/mnt/d/models", "/mnt/e/models", "/models", "/opt/models"}));
    EXPECT_EQ(model_search_folders(true), with({"D:/models", "E:/models", "C:/models", "~/Desktop"}));
    EXPECT_EQ(lmstudio_model_folders(),
              (std::vector<std::string>{"~/.cache/lm-studio/models", "~/AppData/Roaming/LM Studio/models"}));
}
