// One directory read in full: entry names with their types, and the directory's identity.
#include "core/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace velmora::core {

namespace {

bool is_dot_or_dot_dot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

#ifdef __linux__
// Straight from the kernel: a directory walk lists thousands of folders, and the C
// library's directory streams add descriptor-flag and status queries to each.
int read_entries(int fd, std::vector<DirEntry> &entries) {
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (long offset = 0; offset < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + offset);
            if (!is_dot_or_dot_dot(entry->d_name)) entries.push_back({entry->d_name, entry->d_type});
            offset += entry->d_reclen;
        }
    }
}
#else
int read_entries(int fd, std::vector<DirEntry> &entries) {
    const int stream_fd = dup(fd);
    DIR *dir = stream_fd < 0 ? nullptr : fdopendir(stream_fd);
    if (!dir) {
        const int err = errno;
        if (stream_fd >= 0) close(stream_fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        if (!is_dot_or_dot_dot(entry->d_name)) entries.push_back({entry->d_name, entry->d_type});
    }
    closedir(dir);
    return err;
}
#endif

}  // namespace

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
    if (fstat(fd, &st) == 0) {
        listing.device = st.st_dev;
        listing.inode = st.st_ino;
        listing.error = read_entries(fd, listing.entries);  // entries read before a failure are kept
    } else {
        listing.error = errno;
    }
    close(fd);
    return listing;
}

}  // namespace velmora::core
