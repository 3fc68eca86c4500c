// Recursive search for files by name suffix, with the host's recursive-glob rules
// ("<folder>/**/*<suffix>"), plus protection against symbolic-link loops.
#include "core/suffix_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <utility>

#include "core/dir_listing.h"
#include "core/path_text.h"

namespace velmora::core {

namespace {

// A directory being walked: its identity (for loop checks) and the subdirectories still to enter.
struct Frame {
    dev_t device;
    ino_t inode;
    std::vector<std::string> subdirs;
    size_t next = 0;
};

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool on_walk_path(const std::vector<Frame> &stack, const Listing &listing) {
    for (const Frame &frame : stack)
        if (frame.device == listing.device && frame.inode == listing.inode) return true;
    return false;
}

// Lists `dir`, appends its matches to `out` and returns the frame of its subdirectories.
Frame visit(const std::string &dir, const Listing &listing, std::string_view suffix,
            std::vector<FoundFile> &out) {
    Frame frame{listing.device, listing.inode, {}};
    for (const DirEntry &entry : listing.entries) {
        if (entry.name.front() == '.') continue;
        std::string path = join_path(dir, entry.name);
        const bool match = ends_with(entry.name, suffix);
        bool is_dir = entry.type == DT_DIR;
        if (match || entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
            // One status query per candidate: it gives both the size and whether a
            // link leads to a directory. A dangling link is a match without a size.
            struct stat st {};
            const bool known = stat(path.c_str(), &st) == 0;
            is_dir = known && S_ISDIR(st.st_mode);
            if (match)
                out.push_back({path, known ? std::optional<uint64_t>(static_cast<uint64_t>(st.st_size))
                                           : std::nullopt});
        }
        if (is_dir) frame.subdirs.push_back(std::move(path));
    }
    return frame;
}

}  // namespace

std::vector<FoundFile> find_files_with_suffix(std::string_view folder, std::string_view suffix) {
    std::vector<FoundFile> out;
    const std::string root = glob_prefix(folder);
    const Listing root_listing = list_directory(root.empty() ? "." : root);
    if (root_listing.error != 0 && root_listing.entries.empty()) return out;
    std::vector<Frame> stack;
    stack.push_back(visit(root, root_listing, suffix, out));
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.subdirs.size()) {
            stack.pop_back();
            continue;
        }
        const std::string dir = std::move(top.subdirs[top.next++]);
        const Listing listing = list_directory(dir);
        if ((listing.error != 0 && listing.entries.empty()) || on_walk_path(stack, listing)) continue;
        stack.push_back(visit(dir, listing, suffix, out));  // invalidates `top`
    }
    return out;
}

}  // namespace velmora::core
