// What the capture writer and reader both need of the paths of capture files
// (not exported).
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace capture_paths {

inline bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path from the root, so that it names the same file after the process
// has changed its working folder.
inline std::string absolute(const char *path) {
    char cwd[PATH_MAX];
    if (path[0] == '/' || !getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace capture_paths
