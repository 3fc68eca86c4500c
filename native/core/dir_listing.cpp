// One directory read in full: entry names with their types, and the directory's identity.
#include "core/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::core {

Listing list_directory(const std::string &path) {
    Listing listing;
    if (path.find('\0') != std::string::npos) {
        listing.error = EINVAL;
        return listing;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        listing.error = errno;
        return listing;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        listing.error = errno;
        close(fd);
        return listing;
    }
    listing.device = st.st_dev;
    listing.inode = st.st_ino;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        listing.error = errno;
        close(fd);
        return listing;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) {
            listing.error = errno;  // entries read before a failure are kept
            break;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        listing.entries.push_back({name, entry->d_type});
    }
    closedir(dir);
    return listing;
}

}  // namespace velmora::core
