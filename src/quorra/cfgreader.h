// Configuration files of "key = value" lines read into a sorted map of typed values.
//
// Syntax: one entry per line, key and value split at the first separator ('='
// by default); a value is plain (white space removed, cut at the first comment
// character, '#' by default, every ';' removed), quoted with ' or " (kept exactly
// as written, comment characters and ';' included, so that a password may hold
// any printable character) or bracketed [a, b, c] (an array, commas turned into
// blanks, cut at a comment character, ';' removed). The first occurrence of a key
// wins.
//
// Lines that do not parse, and plain values cut or changed (a comment character
// right after the value's text, a ';' before its end), are reported on standard
// output by line number and key only: a value is never shown, it may be a secret.
// One file gets at most kMaxNotices such lines, then one line with the number of
// the others ("CFGReader::load:: N more notices not shown"), so that a file
// passed by mistake (a log) does not bury the lines that follow.
//
// A value holding a NUL byte is cut there, and said in the same way.
//
// A UTF-8 byte-order mark at the start of the file is skipped. The file is read
// whole before any line is judged: a file larger than kMaxFileBytes, or holding a
// line longer than kMaxLineBytes, is refused with no line judged and no entry
// stored; the load fails with the reason in error(), and the file is never read
// further than the bound.
#pragma once

#include <cstddef>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One value text with the kind detected for it and its conversions.
class CFGValue {
public:
    // The empty value of no kind (0), as returned for a missing key.
    CFGValue() = default;
    // Stores text and detects its kind: empty text string (1), then boolean (4),
    // int (2), floating (3), array (5), else string (1).
    explicit CFGValue(const std::string& text);

    bool integral() const; // strtol (base 10) consumes the whole text
    bool floating() const; // strtod consumes the whole text
    bool boolean() const; // "yes", "no", "true" or "false", any case
    bool array() const; // blank-separated pieces, each an integer or a floating number

    bool toBool() const; // "yes" or "true" in any case
    int toInt() const; // std::stoi; throws std::invalid_argument / std::out_of_range
    std::string toLower() const;
    std::string toUpper() const;
    // The blank-separated pieces converted with std::stod, stof, stoi, stol (a
    // leading numeric part suffices; otherwise the standard exceptions leave).
    std::vector<double> toDoubleArray() const;
    std::vector<float> toFloatArray() const;
    std::vector<int> toIntArray() const;
    std::vector<long> toLongArray() const;

    // Pieces of text between delimiters, read with std::getline: "a,,b," gives
    // "a", "", "b"; an empty text gives no piece.
    static std::vector<std::string> split(const std::string& text, char delimiter);
    // An array text such as "[1, 2, 3]" (brackets optional) as a value "1  2  3".
    static CFGValue fromArrayString(const std::string& text);

    std::string m_text; // the value text as stored
    int m_type = 0; // 0 none, 1 string, 2 int, 3 floating, 4 boolean, 5 array
};

class CFGReader {
public:
    CFGReader() = default;
    CFGReader(const CFGReader&) = delete;
    CFGReader& operator=(const CFGReader&) = delete;
    ~CFGReader();

    static constexpr size_t kMaxLineBytes = 64 * 1024; // without the line end ('\n' or "\r\n")
    static constexpr size_t kMaxFileBytes = 1024 * 1024;
    // Notices printed for one file's lines at most, and keys named by check().
    static constexpr size_t kMaxNotices = 100;

    // Stores the settings, opens file and parses it; returns whether it opened and
    // was read whole (false for a file refused by its size or a line's length: see
    // error()).
    bool load(const std::string& file, bool lowercase, char separator, char comment);
    // Opens file for reading; prints "CFG file not found : <file>" on standard
    // output when it cannot.
    bool open(const std::string& file);
    // Parses the opened file into the map and closes it. The stream must be good.
    void load();
    // Why the last load refused its file ("line 3 is longer than 64 KiB", "the file
    // is larger than 1 MiB"); empty when it did not.
    const std::string& error() const { return m_error; }

    bool key(const std::string& name) const; // exact, case-sensitive
    // The stored value of name, or the shared empty value of no kind.
    const CFGValue& value(const std::string& name) const;
    // Prints "CFGReader::check: '<key>' not valid key" on standard output for each
    // stored key not in valid, in key order (the first kMaxNotices of them, then
    // "CFGReader::check: N more keys not valid, not shown"); true when every key
    // is valid.
    bool check(const std::vector<std::string>& valid) const;
    // One line per entry on standard output: key, value text and kind.
    void describe() const;
    // Number of stored keys.
    size_t size() const { return m_values.size(); }
    // The values of the later lines that wrote name again (in file order); they
    // are not in force.
    const std::vector<CFGValue>& laterValues(const std::string& name) const;
    // The line that stored name first; 0 for a missing key.
    size_t line(const std::string& name) const;

private:
    std::string m_file;
    char m_comment = '#';
    char m_separator = '=';
    bool m_lowercase = false;
    std::ifstream m_stream;
    std::map<std::string, CFGValue> m_values;
    std::map<std::string, std::pair<size_t, std::string>> m_lines; // key -> line and file that stored it
    std::map<std::string, std::vector<CFGValue>> m_later; // key -> values of its later lines
    std::string m_error; // why the last load refused its file
    size_t m_notices = 0; // notices about the lines of the file being loaded

    // The next line of m_stream, without its '\n'; false at the end of the file or
    // when a bound is crossed (m_error set). total counts the bytes read.
    bool nextLine(std::string& line, size_t lineNo, size_t& total);
    // Judges one line of the file (lineNo counts from 1) and stores its entry.
    void parseLine(std::string& line, size_t lineNo);
    // A notice about line lineNo (naming key when it looks like one), printed
    // while fewer than kMaxNotices were printed for the file; counted always.
    void notice(size_t lineNo, const std::string& key, const std::string& what);
};

// String helpers of the configuration reader.
void removespace(std::string& text); // all white space removed
void remove(std::string& text, char c); // every c removed
bool replace(std::string& text, const std::string& what, const std::string& with); // first occurrence
std::string replace(char* first, char* last, const std::string& what, const std::string& with);
void remove(std::string& text, const std::string& what); // first what -> blank, then all white space removed
std::string remove(char* first, char* last, const std::string& what);
char* trim(char* text); // text advanced past its leading white space

// The reader type of the solver's key-form configuration: the program's own
// CFGReader, of which only key() and value() are used there.
using PPPRTKCFGReader = CFGReader;
