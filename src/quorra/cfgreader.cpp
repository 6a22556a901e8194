#include "quorra/cfgreader.h"

#include "quorra/assert.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

namespace {

const char* const kTooLarge = "the file is larger than 1 MiB";

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool wholeLong(const std::string& s)
{
    const char* p = s.c_str();
    char* end = nullptr;
    std::strtol(p, &end, 10);
    return end != p && end == p + s.size();
}

bool wholeDouble(const std::string& s)
{
    const char* p = s.c_str();
    char* end = nullptr;
    std::strtod(p, &end);
    return end != p && end == p + s.size();
}

// Non-empty pieces of text split at blanks, each without white space.
std::vector<std::string> numericPieces(const std::string& text)
{
    std::vector<std::string> out;
    for (auto piece : CFGValue::split(text, ' ')) {
        removespace(piece);
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

template <typename T, typename Convert> std::vector<T> convertPieces(const std::string& text, Convert convert)
{
    std::vector<T> out;
    for (const auto& piece : numericPieces(text))
        out.push_back(convert(piece));
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// String helpers
// ---------------------------------------------------------------------------

void removespace(std::string& text)
{
    text.erase(std::remove_if(text.begin(), text.end(), isSpace), text.end());
}

void remove(std::string& text, char c)
{
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
}

bool replace(std::string& text, const std::string& what, const std::string& with)
{
    const auto pos = text.find(what);
    if (pos == std::string::npos) return false;
    text.replace(pos, what.size(), with);
    return true;
}

std::string replace(char* first, char* last, const std::string& what, const std::string& with)
{
    std::string text(first, last);
    replace(text, what, with);
    return text;
}

void remove(std::string& text, const std::string& what)
{
    replace(text, what, " ");
    removespace(text);
}

std::string remove(char* first, char* last, const std::string& what)
{
    std::string text(first, last);
    remove(text, what);
    return text;
}

char* trim(char* text)
{
    while (*text && isSpace(*text))
        ++text;
    return text;
}

// ---------------------------------------------------------------------------
// CFGValue
// ---------------------------------------------------------------------------

CFGValue::CFGValue(const std::string& text)
    : m_text(text)
{
    if (m_text.empty())
        m_type = 1;
    else if (boolean())
        m_type = 4;
    else if (integral())
        m_type = 2;
    else if (floating())
        m_type = 3;
    else if (array())
        m_type = 5;
    else
        m_type = 1;
}

bool CFGValue::integral() const
{
    return wholeLong(m_text);
}

bool CFGValue::floating() const
{
    return wholeDouble(m_text);
}

bool CFGValue::boolean() const
{
    const std::string t = lower(m_text);
    return t == "yes" || t == "no" || t == "true" || t == "false";
}

bool CFGValue::array() const
{
    auto pieces = split(m_text, ' ');
    if (pieces.empty()) return false;
    for (auto& piece : pieces) {
        removespace(piece);
        if (piece.empty()) continue;
        if (!wholeLong(piece) && !wholeDouble(piece)) return false;
    }
    return true;
}

bool CFGValue::toBool() const
{
    const std::string t = lower(m_text);
    return t == "yes" || t == "true";
}

int CFGValue::toInt() const
{
    return std::stoi(m_text);
}

std::string CFGValue::toLower() const
{
    return lower(m_text);
}

std::string CFGValue::toUpper() const
{
    std::string s = m_text;
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<double> CFGValue::toDoubleArray() const
{
    return convertPieces<double>(m_text, [](const std::string& s) { return std::stod(s); });
}

std::vector<float> CFGValue::toFloatArray() const
{
    return convertPieces<float>(m_text, [](const std::string& s) { return std::stof(s); });
}

std::vector<int> CFGValue::toIntArray() const
{
    return convertPieces<int>(m_text, [](const std::string& s) { return std::stoi(s); });
}

std::vector<long> CFGValue::toLongArray() const
{
    return convertPieces<long>(m_text, [](const std::string& s) { return std::stol(s); });
}

std::vector<std::string> CFGValue::split(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter))
        pieces.push_back(piece);
    return pieces;
}

CFGValue CFGValue::fromArrayString(const std::string& text)
{
    size_t pos = 0;
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    std::string part;
    if (pos < text.size() && text[pos] == '[') {
        const auto close = text.find(']', pos + 1);
        part = text.substr(pos + 1, close == std::string::npos ? std::string::npos : close - pos - 1);
    } else {
        part = text.substr(pos);
    }
    std::replace(part.begin(), part.end(), ',', ' ');
    return CFGValue(part);
}

// ---------------------------------------------------------------------------
// CFGReader
// ---------------------------------------------------------------------------

CFGReader::~CFGReader()
{
    if (m_stream.is_open()) m_stream.close();
}

bool CFGReader::load(const std::string& file, bool lowercase, char separator, char comment)
{
    m_lowercase = lowercase;
    m_separator = separator;
    m_comment = comment;
    m_error.clear();
    if (!open(file)) return false;
    // A regular file too large is refused before a byte of it is read; any other
    // file (a device, a pipe) is held to the bound while it is read.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        m_error = kTooLarge;
        m_stream.close();
        return false;
    }
    load();
    return m_error.empty();
}

bool CFGReader::open(const std::string& file)
{
    m_file = file;
    if (m_stream.is_open()) m_stream.close();
    m_stream.open(file, std::ios::in);
    if (m_stream.is_open()) {
        m_stream.clear();
        return true;
    }
    m_stream.setstate(std::ios::failbit);
    std::cout << "CFG file not found : " << file << std::endl;
    return false;
}

namespace {

// Whether text has the shape of a configuration key: lower-case letters, digits,
// '_' and '.', starting with a letter and holding a '.' ("mqtt.port"). Anything
// else standing before a separator may be part of a secret (a password written
// alone on a line after "ntrip.password =" and holding a '=') and is never shown.
bool keyShaped(const std::string& text)
{
    if (text.empty() || !std::islower(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::islower(u) && !std::isdigit(u) && c != '_' && c != '.') return false;
    }
    return text.find('.') != std::string::npos;
}

// Notices about a line name its number and its key, never its value; a key that
// does not look like one is left out as well.
std::string noticeText(size_t lineNo, const std::string& key, const std::string& what)
{
    return "CFGReader::load:: line " + std::to_string(lineNo) + (keyShaped(key) ? " '" + key + "'" : std::string())
        + " : " + what;
}

// Every ';' removed. True when one stood before the end of the value (trailing
// ones are the usual line ends of such files and go silently).
bool removeSemicolons(std::string& value)
{
    size_t end = value.size();
    while (end > 0 && value[end - 1] == ';')
        --end;
    const bool inside = value.find(';') < end;
    remove(value, ';');
    return inside;
}

} // namespace

bool CFGReader::nextLine(std::string& line, size_t lineNo, size_t& total)
{
    line.clear();
    std::streambuf* in = m_stream.rdbuf();
    bool any = false;
    for (int c = in->sbumpc(); c != std::char_traits<char>::eof(); c = in->sbumpc()) {
        any = true;
        if (++total > kMaxFileBytes) {
            m_error = kTooLarge;
            return false;
        }
        if (c == '\n') return true;
        // The bound holds the line without its end, '\n' or "\r\n".
        if (line.size() >= kMaxLineBytes && !(line.size() == kMaxLineBytes && c == '\r' && in->sgetc() == '\n')) {
            m_error = "line " + std::to_string(lineNo) + " is longer than 64 KiB";
            return false;
        }
        line.push_back(static_cast<char>(c));
    }
    return any;
}

void CFGReader::load()
{
    QASSERT(m_stream.good());
    m_error.clear();
    // The whole stream first, held to its bounds: a stream that crosses one is
    // refused before any of its lines is judged.
    std::vector<std::string> lines;
    std::string line;
    size_t total = 0;
    while (nextLine(line, lines.size() + 1, total))
        lines.push_back(std::move(line));
    m_stream.close();
    if (!m_error.empty()) return;
    m_notices = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        parseLine(lines[i], i + 1);
    if (m_notices > kMaxNotices)
        std::cout << "CFGReader::load:: " << m_notices - kMaxNotices << " more notices not shown" << std::endl;
}

void CFGReader::notice(size_t lineNo, const std::string& key, const std::string& what)
{
    if (m_notices++ < kMaxNotices) std::cout << noticeText(lineNo, key, what) << std::endl;
}

void CFGReader::parseLine(std::string& line, size_t lineNo)
{
    // A byte-order mark some editors put before the first key.
    if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    // CRLF files read as on a host whose text mode drops the carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();

    size_t begin = 0;
    while (begin < line.size() && isSpace(line[begin]))
        ++begin;
    if (begin == line.size() || line[begin] == m_comment) return;

    const size_t sep = line.find(m_separator, begin);
    if (sep == std::string::npos || line.find(m_comment, begin) < sep) {
        // Named by its number only: such a line may be a secret written
        // alone (the password on the line after "ntrip.password =").
        notice(lineNo, std::string(), "error wrong format ==> skipped");
        return;
    }

    std::string key = line.substr(begin, sep - begin);
    removespace(key);
    if (m_lowercase) key = lower(key);

    size_t v = sep + 1;
    while (v < line.size() && isSpace(line[v]))
        ++v;
    // Everything from the first comment character after the value's start on
    // is a comment, except inside a quoted value.
    const size_t cut = std::min(line.find(m_comment, v), line.size());
    std::string value;
    if (v < cut && (line[v] == '"' || line[v] == '\'')) {
        // Quoted: kept as written, comment and ';' characters included, so
        // that a password may hold any printable character.
        const size_t close = line.find(line[v], v + 1);
        if (close == std::string::npos) {
            notice(lineNo, key, "quoted value without its closing quote ==> skipped");
            return;
        }
        value = line.substr(v + 1, close - v - 1);
    } else if (v < cut && line[v] == '[') {
        const size_t close = line.find(']', v + 1);
        value = line.substr(v + 1, std::min(close, cut) - v - 1);
        std::replace(value.begin(), value.end(), ',', ' ');
        remove(value, ';');
    } else if (v < cut) {
        value = line.substr(v, cut - v);
        // A comment character right after the value's text cuts a value that
        // went on (a password holding '#'): say so, by key only.
        if (cut < line.size() && !isSpace(line[cut - 1]))
            notice(lineNo, key, "value cut at the comment character (quote the value to keep it)");
        removespace(value);
        if (removeSemicolons(value))
            notice(lineNo, key, "';' removed from the value (quote the value to keep it)");
    }
    // The program reads a value as a C string, which a NUL byte would end
    // silently: the value is cut there, and said.
    const size_t nul = value.find('\0');
    if (nul != std::string::npos) {
        value.erase(nul);
        notice(lineNo, key, "value cut at a NUL byte");
    }
    const auto first = m_lines.find(key);
    if (first != m_lines.end()) {
        // The first value stays in force; the later one is kept aside so that
        // the application can refuse it when it is invalid.
        const std::string where = first->second.second == m_file
            ? "first on line " + std::to_string(first->second.first)
            : "first in an earlier file";
        notice(lineNo, key, "key written again (" + where + ") ==> the first value is used");
        m_later[key].push_back(CFGValue(value));
        return;
    }
    m_lines.emplace(key, std::make_pair(lineNo, m_file));
    m_values.emplace(key, CFGValue(value));
}

bool CFGReader::key(const std::string& name) const
{
    return m_values.find(name) != m_values.end();
}

const CFGValue& CFGReader::value(const std::string& name) const
{
    static const CFGValue none;
    const auto it = m_values.find(name);
    return it == m_values.end() ? none : it->second;
}

const std::vector<CFGValue>& CFGReader::laterValues(const std::string& name) const
{
    static const std::vector<CFGValue> none;
    const auto it = m_later.find(name);
    return it == m_later.end() ? none : it->second;
}

size_t CFGReader::line(const std::string& name) const
{
    const auto it = m_lines.find(name);
    return it == m_lines.end() ? 0 : it->second.first;
}

bool CFGReader::check(const std::vector<std::string>& valid) const
{
    size_t invalid = 0;
    for (const auto& entry : m_values) {
        if (std::find(valid.begin(), valid.end(), entry.first) != valid.end()) continue;
        if (invalid++ >= kMaxNotices) continue;
        // A text that does not look like a key may be part of a secret: named by
        // its line only.
        if (keyShaped(entry.first))
            std::cout << "CFGReader::check: '" + entry.first + "' not valid key" << std::endl;
        else
            std::cout << "CFGReader::check: line " << line(entry.first) << " : not a valid key" << std::endl;
    }
    if (invalid > kMaxNotices)
        std::cout << "CFGReader::check: " << invalid - kMaxNotices << " more keys not valid, not shown" << std::endl;
    return invalid == 0;
}

void CFGReader::describe() const
{
    for (const auto& entry : m_values) {
        const char* kind = "string";
        switch (entry.second.m_type) {
        case 4:
            kind = "boolean";
            break;
        case 3:
            kind = "floating";
            break;
        case 5:
            kind = "array";
            break;
        case 2:
            kind = "int";
            break;
        default:
            break;
        }
        std::cout << std::left;
        std::cout.width(30);
        std::cout << entry.first << " : ";
        std::cout.width(20);
        std::cout << entry.second.m_text;
        std::cout.width(10);
        std::cout << "     [ " << kind << "]" << std::endl;
        std::cout << std::right;
    }
}
