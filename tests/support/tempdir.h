// Temporary folders and file helpers shared by the tests.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kerlon::test {

// A fresh folder /tmp/<prefix>_XXXXXX, removed with everything in it when the
// object goes out of scope (also when an assertion ends the test early).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kerlon")
    {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp(" + tmpl + "): " + std::strerror(errno));
        m_path = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec; // best effort: a destructor must not throw
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // Path of `name` inside the folder (the file is not created).
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Writes `content` byte for byte to `name` inside the folder; returns its path.
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string m_path;
};

// Whole content of a file; empty when it cannot be opened.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of text (a last line without its line end counts).
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace kerlon::test
