/*
 * Splits and joins paths, cuts text into pieces, renders bytes for display and adds ANSI styling
 * to console output. The path splitters work on the string alone; existence checks, folder
 * listings and the terminal test go to the platform layer. Styling passes through color::enabled,
 * asked anew for each piece of output, so plain text comes back when the stream is no terminal.
 * Nothing here keeps state between calls; the line counter alone changes its argument's stream
 * position.
 */
#include "quorra/utils.h"

#include "quorra/platform/folder.h"
#include "quorra/platform/process.h"

#include <algorithm>
#include <iostream>
#include <sstream>

namespace {
bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Position of the last '\' or, when there is none, of the last '/'.
std::string::size_type lastSeparator(const std::string& p)
{
    const auto back = p.rfind('\\');
    return back != std::string::npos ? back : p.rfind('/');
}
} // namespace

namespace filesystem {

std::string path(const std::string& p)
{
    std::string out = p;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// An empty side returns the other one untouched, backslashes included; otherwise the result goes
// through path(). "a\" and "/b" both bring a separator, so b loses its first character and the
// result is "a/b".
std::string join(const std::string& a, const std::string& b)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    const bool aSep = isSeparator(a.back());
    const bool bSep = isSeparator(b.front());
    std::string out;
    if (aSep && bSep) out = a + b.substr(1);
    else if (aSep || bSep) out = a + b;
    else out = a + "/" + b;
    return path(out);
}

std::string name(const std::string& p)
{
    const auto pos = lastSeparator(p);
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string ext(const std::string& p)
{
    const auto pos = p.rfind('.');
    return pos == std::string::npos ? std::string() : p.substr(pos + 1);
}

// The folder part is removed first, so a dot in a folder name cannot cut the result: "v1.2/data"
// gives "data", "x.tar.gz" gives "x.tar", and ".cfg" gives an empty string.
std::string base(const std::string& p)
{
    const std::string n = name(p);
    const auto pos = n.rfind('.');
    return pos == std::string::npos ? n : n.substr(0, pos);
}

std::string dirname(const std::string& p)
{
    const auto pos = lastSeparator(p);
    return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

bool exist(const std::string& p)
{
    return platform::pathExists(p);
}

} // namespace filesystem

std::vector<std::string> getFilesInFolder(const std::string& folder)
{
    std::vector<std::string> files;
    std::vector<platform::FolderEntry> entries;
    if (!platform::listFolder(folder, entries)) return files;
    // Keeps the order listFolder delivers; nothing is sorted here, so the ascending order promised
    // in the header rests on that call.
    for (const auto& e : entries)
        if (!e.isFolder) files.push_back(e.name);
    return files;
}

unsigned getFileLinesNumber(std::ifstream& in)
{
    unsigned count = 0;
    std::string line;
    while (std::getline(in, line)) ++count;
    // The loop ends with the fail bit set, and seekg does nothing on a failed stream, so the flags
    // must be cleared before rewinding.
    in.clear();
    in.seekg(0, std::ios::beg);
    return count;
}

// Empty text gives no pieces at all, not one empty piece.
std::vector<std::string> split(const std::string& text, char delim)
{
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delim)) pieces.push_back(piece);
    return pieces;
}

namespace text {
std::string color(const std::string& s, int code)
{
    // Before "::" only namespaces and types are looked up, so color here means the namespace, not
    // this function.
    if (!color::enabled(std::cout)) return s;
    // s is passed as an argument, never as the format, so percent signs in it stay literal. Code
    // 39 resets the foreground only and leaves a surrounding background in place.
    return format("\033[%dm%s\033[39m", code, s.c_str());
}
std::string background(const std::string& s, int code)
{
    if (!color::enabled(std::cout)) return s;
    return format("\033[%dm%s\033[49m", code, s.c_str());
}
std::string bold(const std::string& s)
{
    if (!color::enabled(std::cout)) return s;
    // Code 0 ends every attribute, so a colour opened around a bold piece stops there too.
    return format("\033[1m%s\033[0m", s.c_str());
}
std::string underline(const std::string& s)
{
    if (!color::enabled(std::cout)) return s;
    return format("\033[4m%s\033[0m", s.c_str());
}
std::string red(const std::string& s) { return color(s, 31); }
std::string green(const std::string& s) { return color(s, 32); }
std::string yellow(const std::string& s) { return color(s, 33); }
std::string blue(const std::string& s) { return color(s, 34); }
std::string magenta(const std::string& s) { return color(s, 35); }
std::string cyan(const std::string& s) { return color(s, 36); }
std::string white(const std::string& s) { return color(s, 37); }
// Background codes are the foreground codes plus 10: 31 becomes 41.
std::string bred(const std::string& s) { return background(s, 41); }
std::string bgreen(const std::string& s) { return background(s, 42); }
std::string byellow(const std::string& s) { return background(s, 43); }
std::string bblue(const std::string& s) { return background(s, 44); }
std::string bmagenta(const std::string& s) { return background(s, 45); }
std::string bcyan(const std::string& s) { return background(s, 46); }
std::string bwhite(const std::string& s) { return background(s, 47); }

void appendHex(std::string& out, unsigned char byte)
{
    static const char kHex[] = "0123456789abcdef";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

std::string printable(const char* data, size_t n)
{
    std::string out;
    // A lower bound only: an escaped byte takes four characters.
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // A backslash in the data is copied as it is, so the output cannot always be turned back
        // into the original bytes.
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            appendHex(out, c);
        }
    }
    return out;
}

std::string hexBytes(const void* data, size_t n, size_t max)
{
    const unsigned char* b = static_cast<const unsigned char*>(data);
    std::string out;
    // With n = 5 and max = 3, three bytes are shown and the ellipsis follows; with n equal to max
    // there is none.
    const size_t shown = n < max ? n : max;
    for (size_t i = 0; i < shown; ++i) {
        if (i) out += ' ';
        appendHex(out, b[i]);
    }
    if (n > shown) out += " ...";
    return out;
}

std::string cutMarker(size_t cut)
{
    return " ... [" + std::to_string(cut) + " bytes cut]";
}
} // namespace text

namespace color {
bool enabled(const std::ostream& os)
{
    // Streams are told apart by address, so a string stream counts as standard output.
    return platform::consoleIsTerminal(&os == &std::cerr || &os == &std::clog);
}

std::string code(const std::ostream& os, int sgr)
{
    return enabled(os) ? "\033[" + std::to_string(sgr) + "m" : std::string();
}

std::ostream& operator<<(std::ostream& os, const Modifier& m)
{
    if (enabled(os)) os << "\033[" << m.code << "m";
    return os;
}
} // namespace color
