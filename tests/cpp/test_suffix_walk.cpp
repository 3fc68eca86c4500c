// Recursive suffix search over real temporary directory trees, and glob-style path strings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/dir_listing.h"
#include "core/path_text.h"
#include "core/suffix_walk.h"

namespace fs = std::filesystem;
using namespace velmora::core;

namespace {

// Runs find_files_with_suffix over real trees, each built under a fresh mkdtemp directory that
// TearDown removes, and also tests join_path, glob_prefix and list_directory. The fixture's file
// and link helpers create parent folders first. found gathers the .gguf paths and sorts them, so
// those tests ignore walk order, which one test checks on its own. The cases pin down matching of
// hidden names and of case, following of links with loops cut off, dangling links without a size,
// and bracket characters taken literally in folder names.
class SuffixWalk : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/suffix_walk_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override { fs::remove_all(root); }

    // The file holds `size` copies of x, so its size is exactly `size` bytes.
    void file(const std::string &rel, size_t size = 0) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << std::string(size, 'x');
    }
    void link(const std::string &rel, const fs::path &target) {
        fs::create_directories((root / rel).parent_path());
        fs::create_symlink(target, root / rel);
    }
    std::vector<std::string> found(const std::string &folder) {
        std::vector<std::string> paths;
        for (const FoundFile &f : find_files_with_suffix(folder, ".gguf")) paths.push_back(f.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    fs::path root;
};

}  // namespace

TEST(PathText, JoinsLikeTheHost) {
    EXPECT_EQ(join_path("a", "b"), "a/b");
    EXPECT_EQ(join_path("a/", "b"), "a/b");
    // An absolute second part replaces the first.
    EXPECT_EQ(join_path("a", "/b"), "/b");
    EXPECT_EQ(join_path("", "b"), "b");
    // An empty second part still adds the separator.
    EXPECT_EQ(join_path("a", ""), "a/");
}

TEST(PathText, GlobPrefixDropsTrailingSlashes) {
    EXPECT_EQ(glob_prefix("/m"), "/m/");
    EXPECT_EQ(glob_prefix("/m//"), "/m/");
    // Only trailing slashes are trimmed; a doubled slash inside the path stays.
    EXPECT_EQ(glob_prefix("a//b"), "a//b/");
    EXPECT_EQ(glob_prefix("/"), "/");
    // A path made only of slashes is kept as given.
    EXPECT_EQ(glob_prefix("//"), "//");
}

TEST_F(SuffixWalk, FindsVisibleMatchesAtAnyDepth) {
    file("top.gguf");
    file("a/b/deep.gguf");
    file("a/UPPER.GGUF");
    file("a/notes.txt");
    file("a/x.gguf.part");
    file(".hidden.gguf");
    file(".cache/inside.gguf");
    file("a/.gguf");
    const std::string r = root.string();
    // Only two matches: matching is case-sensitive, the suffix must end the name, names and
    // folders that start with a dot are skipped, and a file named just .gguf counts as hidden.
    EXPECT_EQ(found(r), (std::vector<std::string>{r + "/a/b/deep.gguf", r + "/top.gguf"}));
    // A trailing slash on the folder does not change the returned paths.
    EXPECT_EQ(found(r + "/"), found(r));
}

TEST_F(SuffixWalk, MatchesOfADirectoryComeBeforeItsSubdirectories) {
    file("z.gguf");
    file("a/inner.gguf");
    file("a/b/innermost.gguf");
    const auto hits = find_files_with_suffix(root.string(), ".gguf");
    ASSERT_EQ(hits.size(), 3u);
    // A folder's own files come before those in its subfolders, at every level.
    EXPECT_EQ(hits[0].path, root.string() + "/z.gguf");
    EXPECT_EQ(hits[1].path, root.string() + "/a/inner.gguf");
    EXPECT_EQ(hits[2].path, root.string() + "/a/b/innermost.gguf");
}

TEST_F(SuffixWalk, ReportsSizesAndDanglingLinksWithoutOne) {
    file("m.gguf", 1234);
    link("broken.gguf", root / "nowhere");
    auto hits = find_files_with_suffix(root.string(), ".gguf");
    std::sort(hits.begin(), hits.end(), [](auto &x, auto &y) { return x.path < y.path; });
    ASSERT_EQ(hits.size(), 2u);
    // After sorting by path, broken.gguf comes first; the dangling link is still listed, but
    // without a size.
    EXPECT_FALSE(hits[0].size_bytes.has_value());
    EXPECT_EQ(hits[1].size_bytes, 1234u);
}

TEST_F(SuffixWalk, FollowsLinksButNotIntoLoops) {
    file("a/m.gguf");
    fs::create_directories(root / "elsewhere");
    file("elsewhere/e.gguf");
    link("a/to_elsewhere", root / "elsewhere");
    // Links back to the root and to a itself are not walked again, while the link to elsewhere is,
    // so e.gguf appears under both paths.
    link("a/up", root);       // back to the walk root
    link("a/self", root / "a");
    const std::string r = root.string();
    EXPECT_EQ(found(r), (std::vector<std::string>{r + "/a/m.gguf", r + "/a/to_elsewhere/e.gguf",
                                                   r + "/elsewhere/e.gguf"}));
}

TEST_F(SuffixWalk, MissingOrNonDirectoryFolderFindsNothing) {
    file("plain.gguf");
    EXPECT_TRUE(found((root / "missing").string()).empty());
    // A regular file given as the folder finds nothing, as a missing path does.
    EXPECT_TRUE(found((root / "plain.gguf").string()).empty());
}

TEST_F(SuffixWalk, PatternCharactersInTheFolderAreLiteral) {
    file("m[1]/x.gguf");
    file("m1/decoy.gguf");
    // The brackets must not act as a character class; if they did, m1/decoy.gguf would match.
    EXPECT_EQ(found((root / "m[1]").string()), std::vector<std::string>{(root / "m[1]/x.gguf").string()});
}

TEST_F(SuffixWalk, ListingReportsErrorsAndIdentity) {
    file("a/f");
    const Listing ok = list_directory((root / "a").string());
    struct stat st {};
    ASSERT_EQ(stat((root / "a").c_str(), &st), 0);
    EXPECT_EQ(ok.error, 0);
    // inode is the listed directory's own inode, as stat reports it.
    EXPECT_EQ(ok.inode, st.st_ino);
    ASSERT_EQ(ok.entries.size(), 1u);
    EXPECT_EQ(ok.entries[0].name, "f");
    // Errors come back as errno values in `error`, not as exceptions.
    EXPECT_EQ(list_directory((root / "none").string()).error, ENOENT);
    EXPECT_EQ(list_directory((root / "a/f").string()).error, ENOTDIR);
}
