// Text, path and formatting helpers used throughout the program: printf-style
// formatting into a std::string, ANSI console colours, path and folder helpers.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// printf-style formatting into a string. Throws std::runtime_error
// ("Error during formatting.") when the formatter reports an error.
template <typename... Args>
std::string format(const std::string& fmt, Args... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int size = std::snprintf(nullptr, 0, fmt.c_str(), args...) + 1;
    if (size <= 0) throw std::runtime_error("Error during formatting.");
    std::unique_ptr<char[]> buf(new char[size]);
    std::snprintf(buf.get(), static_cast<size_t>(size), fmt.c_str(), args...);
#pragma GCC diagnostic pop
    return std::string(buf.get(), buf.get() + size - 1);
}

// Path helpers. Splitting accepts '/' and '\' alike; building uses the host's
// separator '/', so a path written with backslashes (for example in a
// configuration file carried over from another host) still opens here.
namespace filesystem {
std::string path(const std::string& p);                      // every '\' turned into '/'
std::string join(const std::string& a, const std::string& b); // a and b with exactly one separator
std::string name(const std::string& p);                      // text after the last separator
std::string ext(const std::string& p);                       // text after the last '.', without it
std::string base(const std::string& p);                      // name cut before its last '.'
std::string dirname(const std::string& p);                   // text before the last separator
bool exist(const std::string& p);                            // a file or folder of that path exists
} // namespace filesystem

// Names of the entries of a folder that are not folders, in ascending byte order
// of their names; empty when the folder cannot be listed.
std::vector<std::string> getFilesInFolder(const std::string& folder);

// Lines from the stream's position to its end (a last line without '\n' counts);
// afterwards the stream is usable again and stands at the beginning of the file.
unsigned getFileLinesNumber(std::ifstream& in);

// Pieces of text between delimiters: "a,,b," at ',' gives "a", "", "b".
std::vector<std::string> split(const std::string& text, char delim);

// Coloured console text: the text wrapped in ANSI select-graphic-rendition codes
// when standard output is a terminal, else the plain text (a console log, a pipe
// or a file holds no escape codes).
namespace text {
std::string color(const std::string& s, int code);      // "\033[<code>m" s "\033[39m"
std::string background(const std::string& s, int code); // "\033[<code>m" s "\033[49m"
std::string bold(const std::string& s);
std::string underline(const std::string& s);
std::string red(const std::string& s);
std::string green(const std::string& s);
std::string yellow(const std::string& s);
std::string blue(const std::string& s);
std::string magenta(const std::string& s);
std::string cyan(const std::string& s);
std::string white(const std::string& s);
std::string bred(const std::string& s);
std::string bgreen(const std::string& s);
std::string byellow(const std::string& s);
std::string bblue(const std::string& s);
std::string bmagenta(const std::string& s);
std::string bcyan(const std::string& s);
std::string bwhite(const std::string& s);

// Received bytes made fit for a console line: printable ASCII characters as
// they are, every other byte (control characters, DEL, bytes above 0x7f) as
// \xNN, so that nothing a device sends is executed by a terminal or breaks a
// line of the console log.
std::string printable(const char* data, size_t n);
// Appends byte as two lower-case hexadecimal digits.
void appendHex(std::string& out, unsigned char byte);
inline std::string printable(const std::string& s) { return printable(s.data(), s.size()); }
// The first bytes of data, at most max of them, as two-digit hexadecimal
// numbers separated by blanks ("aa 44 12"), with " ..." when more follow.
std::string hexBytes(const void* data, size_t n, size_t max);
// What ends a console line whose text was cut after its first part:
// " ... [N bytes cut]", N the bytes left out.
std::string cutMarker(size_t cut);
} // namespace text

// Colour switches written straight into a stream: os << color::red << "x" << color::def.
// They write their code only when the stream ends on a terminal (enabled).
namespace color {
struct Modifier {
    int code = 39; // ANSI select-graphic-rendition code
};
std::ostream& operator<<(std::ostream& os, const Modifier& m);

// Whether colour codes belong in os: std::cerr and std::clog when standard error is
// a terminal, every other stream (std::cout, or text built to be written there)
// when standard output is one. Asked at each write, so that a console redirected
// into a log file mid-run gets no codes from then on.
bool enabled(const std::ostream& os);
// The code's escape sequence when colour belongs in os, else "".
std::string code(const std::ostream& os, int sgr);

namespace {
const Modifier red{31};
const Modifier green{32};
const Modifier blue{34};
const Modifier cyan{36};
const Modifier def{39};
} // namespace
} // namespace color
