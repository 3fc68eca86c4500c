// File status as os.path sees it, and the last component of a path.
#include "core/file_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace velmora::core;

TEST(FileStatus, KindAndSizeWithMissingPathsAndEmbeddedNul) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velmora_file_status";
    std::filesystem::create_directories(dir);
    // The file holds five bytes, so size_bytes must be 5.
    std::ofstream(dir / "five") << "12345";
    const auto file = file_status((dir / "five").string());
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->regular);
    EXPECT_EQ(file->size_bytes, 5u);
    EXPECT_TRUE(file_status(dir.string())->directory);
    EXPECT_FALSE(path_exists((dir / "missing").string()));
    // A path with an embedded NUL is reported as missing rather than cut short at the NUL.
    EXPECT_FALSE(path_exists(dir.string() + std::string(1, '\0') + "x"));
    std::filesystem::remove_all(dir);
}

TEST(FileStatus, BaseName) {
    EXPECT_EQ(base_name("/a/b/model.gguf"), "model.gguf");
    EXPECT_EQ(base_name("model.gguf"), "model.gguf");
    // A trailing separator leaves an empty last component.
    EXPECT_EQ(base_name("/a/b/"), "");
}
