// A small tmpfs mounted on a folder for a test's lifetime, to run code on a
// disk that fills up (or, mounted read-only, on a disk that takes nothing). Mounting needs root (CAP_SYS_ADMIN); a test skips with
// the reason when mounted() is false.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kerlon::test {

class SmallDisk {
public:
    // size: as the tmpfs option takes it ("160k").
    SmallDisk(const std::string& folder, const char* size, bool readOnly = false)
        : m_folder(folder)
    {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", folder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0)
            m_mounted = true;
        else
            m_error = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; } // why the mount failed

private:
    std::string m_folder;
    bool m_mounted = false;
    std::string m_error;
};

} // namespace kerlon::test
