/*
 * Lists a folder through the POSIX directory calls and checks whether paths exist, keeping no
 * state between calls.
 */
#include "quorra/platform/folder.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool listFolder(const std::string& folder, std::vector<FolderEntry>& entries)
{
    // Cleared before opening, so a failure leaves no entries from an earlier call.
    entries.clear();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return false;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = name;
        struct stat st {};
        // An empty folder was opened as ".", so the bare name is already the right relative path;
        // a "/" in front would point to the root.
        const std::string full = folder.empty() ? name : folder + "/" + name;
        // stat() follows links, so a link to a folder counts as a folder.
        if (::stat(full.c_str(), &st) == 0) entry.isFolder = S_ISDIR(st.st_mode);
        else entry.isFolder = (e->d_type == DT_DIR);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // readdir() promises no order. Bytes compare unsigned, so "B" (66) comes before "a" (97).
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return true;
}

bool pathExists(const std::string& path)
{
    // access() follows links, so a link whose target is gone counts as absent.
    return ::access(path.c_str(), F_OK) == 0;
}

} // namespace platform
