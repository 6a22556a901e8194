// Fuzz input written to a private temporary file, for readers that take a path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Path of a file holding exactly data[0..size); the file is reused by later calls
// and removed at exit.
inline const std::string& fuzzFile(const uint8_t* data, size_t size)
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kerlon-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
        static struct Remove {
            ~Remove() { std::remove(path.c_str()); }
        } remover;
    }
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}
