// One directory read in full: entry names with their types, and the directory's identity.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::core {

struct DirEntry {
    std::string name;
    unsigned char type;  // readdir's d_type (DT_UNKNOWN when the file system does not say)
};

struct Listing {
    int error = 0;  // errno of a failed open or read
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<DirEntry> entries;  // directory order, without "." and ".."
};

// Reads the directory at `path` (symbolic links followed) and closes it again before
// returning, so a deep walk holds no descriptors.
Listing list_directory(const std::string &path);

}  // namespace velmora::core
