// Folder listing on the host.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct FolderEntry {
    std::string name;     // entry name without the folder
    bool isFolder = false;
};

// Entries of a folder ("." and ".." excluded), in ascending byte order of their
// names. Returns false (and an empty list) when the folder cannot be listed.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& entries);

// True when a file or folder of that path exists.
bool pathExists(const std::string& path);

} // namespace platform
