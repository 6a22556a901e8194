/*
 * Reads JSON text into typed values, writes JSON objects back out, and pulls single values out of
 * raw text by key. MicaJson::parse compacts the text and cuts the root object into key and value
 * texts, and the JsonValue constructor decides the type of each. Nested arrays and objects stay as
 * text until a toXxxArray method splits them and builds new values from the pieces. Writing uses a
 * separate list of entries, so parsed values do not appear in jsonify. The extract functions need
 * no parse: they search the given text directly.
 */
#include "io/json.h"

#include "quorra/cfgreader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

bool isSpace(char c)
{
    // The cast is needed because std::isspace has undefined behaviour for a negative char, as
    // bytes from 0x80 up are where char is signed.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string lower(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

size_t countOf(const std::string& s, char c)
{
    return size_t(std::count(s.begin(), s.end(), c));
}

// At least one open and as many close characters.
bool balanced(const std::string& s, char open, char close)
{
    // Only the totals are compared, not the order or nesting; matching does the pairing where
    // position counts.
    const size_t n = countOf(s, open);
    return n > 0 && n == countOf(s, close);
}

// Text between the first and last non-blank characters when both are '"' (and distinct).
bool unquote(std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n\f\v");
    const size_t last = text.find_last_not_of(" \t\r\n\f\v");
    // Blank text and a lone quote are refused and left as they are. Two adjacent quotes are
    // accepted and give an empty text.
    if (first == std::string::npos || first == last) return false;
    if (text[first] != '"' || text[last] != '"') return false;
    text = text.substr(first + 1, last - first - 1);
    return true;
}

// Index of the close character matching the open one at pos (nesting counted),
// searched below limit; npos when there is none.
size_t matching(const std::string& s, size_t pos, size_t limit, char open, char close)
{
    // pos must be at an open character, which brings depth to 1 before a close can be met. In
    // "[[1],2]" from index 0 the depth runs 1, 2, then 1 at index 3 and 0 at index 6, the result.
    int depth = 0;
    for (size_t i = pos; i < limit && i < s.size(); ++i) {
        if (s[i] == open)
            ++depth;
        else if (s[i] == close && --depth == 0)
            return i;
    }
    return std::string::npos;
}

const char* typeName(JsonValue::Type t)
{
    switch (t) {
    case JsonValue::INTEGRAL:
        return "integral";
    case JsonValue::FLOATING:
        return "floating";
    case JsonValue::BOOLEAN:
        return "boolean";
    case JsonValue::ARRAY:
        return "array";
    case JsonValue::OBJECT:
        return "object";
    // STRING and NONE both end up here; elementName keeps them apart, because an array can have no
    // recognised element type.
    default:
        return "string";
    }
}

const char* elementName(JsonValue::Type t)
{
    switch (t) {
    case JsonValue::STRING:
        return "string";
    case JsonValue::INTEGRAL:
        return "integral";
    case JsonValue::FLOATING:
        return "floating";
    case JsonValue::BOOLEAN:
        return "boolean";
    case JsonValue::ARRAY:
        return "array";
    case JsonValue::OBJECT:
        return "object";
    default:
        return "none";
    }
}

// Escapes what would end or break a JSON string: '"', '\' and control characters.
std::string escapeJson(const std::string& s)
{
    std::string out;
    // Reading the bytes as unsigned keeps those of UTF-8 sequences, 0x80 and up, out of the
    // control-character test, so they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

// Pattern extractors. Each one matches what a regular-expression search of
// "KEY" \s* : \s* <value pattern> would match (first match in the text, the
// key taken literally), with plain loops: every value pattern is a run over a
// character set between fixed delimiters, so one left-to-right pass decides
// it, and texts of any length are scanned without recursion.

// \s of a regular expression in the "C" locale.
bool blankChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool alnumChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Characters of a string value: letters, digits, blanks and - _ : / < > .
bool stringChar(char c)
{
    return alnumChar(c) || blankChar(c) || c == '-' || c == '_' || c == ':' || c == '/' || c == '<'
        || c == '>' || c == '.';
}

bool numberChar(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// Characters of a flat array between its brackets: letters, digits, blanks , " .
bool arrayChar(char c)
{
    return alnumChar(c) || blankChar(c) || c == ',' || c == '"' || c == '.';
}

// Characters of a flat object between its braces: those of an array and : [ ]
bool objectChar(char c)
{
    return arrayChar(c) || c == ':' || c == '[' || c == ']';
}

// First index from i on whose character is not in the set (the text's size when all are).
template <typename Set> size_t skip(const std::string& text, size_t i, Set in)
{
    while (i < text.size() && in(text[i]))
        ++i;
    return i;
}

// The value after the first "key", blanks, ':' and blanks at which value(text,
// at, capture) accepts; empty when there is none.
template <typename Value> std::string firstValue(const std::string& text, const std::string& key, Value value)
{
    const std::string quoted = "\"" + key + "\"";
    // An occurrence that is not followed by a colon, or whose value is refused, does not end the
    // search. For key b in {"a":"b","b":3} the first "b" is a value followed by a comma, so the
    // second one is used. An accepted empty value looks the same to the caller as no match.
    for (size_t p = text.find(quoted); p != std::string::npos; p = text.find(quoted, p + 1)) {
        size_t i = skip(text, p + quoted.size(), blankChar);
        if (i >= text.size() || text[i] != ':') continue;
        i = skip(text, i + 1, blankChar);
        std::string capture;
        if (value(text, i, capture)) return capture;
    }
    return std::string();
}

// open, then one or more characters of the set, then close; captured with both.
template <typename Set>
bool bracketed(const std::string& text, size_t i, char open, char close, Set in, std::string& capture)
{
    if (i >= text.size() || text[i] != open) return false;
    // The run stops at the first character outside the set, so the close character must be that
    // one. Empty brackets are refused, as is text that ends before the close.
    const size_t end = skip(text, i + 1, in);
    if (end == i + 1 || end >= text.size() || text[end] != close) return false;
    capture = text.substr(i, end - i + 1);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// JsonValue
// ---------------------------------------------------------------------------

JsonValue::JsonValue(const std::string& text)
    : m_text(text)
{
    // The order of the tests matters: an integer also parses as a floating number, so integral
    // must come before floating or 42 would become FLOATING. array sets m_elementType as well as
    // giving its answer.
    if (m_text.empty())
        m_type = STRING;
    else if (boolean())
        m_type = BOOLEAN;
    else if (integral())
        m_type = INTEGRAL;
    else if (floating())
        m_type = FLOATING;
    else if (array())
        m_type = ARRAY;
    else if (object())
        m_type = OBJECT;
    else {
        m_type = STRING;
        // Quotes come off only after the type is settled, so "5" in quotes stays a STRING whose
        // text is 5. Unquoted text that fits no other type, such as null, is kept as it is.
        unquote(m_text);
    }
}

JsonValue::JsonValue(const std::string& text, Type type, Type elementType)
    : m_text(text)
    , m_type(type)
    , m_elementType(elementType)
{
    if (elementType == STRING) unquote(m_text);
}

bool JsonValue::isintegral(const std::string& text)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Only the end pointer decides: the whole text must be consumed, apart from leading blanks
    // that strtol skips. A number too large for long therefore still counts as integral, and
    // converting it later can throw.
    std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0';
}

bool JsonValue::isfloating(const std::string& text)
{
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod also takes exponents, hexadecimal numbers, inf and nan, so those texts count as
    // floating, and so do plain integers.
    std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

bool JsonValue::isnumeric(const std::string& text)
{
    return isintegral(text) || isfloating(text);
}
bool JsonValue::integral() const
{
    return isintegral(m_text);
}
bool JsonValue::floating() const
{
    return isfloating(m_text);
}

bool JsonValue::boolean() const
{
    const std::string l = lower(m_text);
    return l == "true" || l == "false";
}

bool JsonValue::object() const
{
    // The brace must be the very first character; parse ensures this by skipping blanks before it
    // cuts out a value.
    return !m_text.empty() && m_text[0] == '{' && balanced(m_text, '{', '}');
}

bool JsonValue::array()
{
    if (m_text.empty() || m_text[0] != '[' || !balanced(m_text, '[', ']')) return false;
    m_elementType = NONE;
    // Nested brackets are looked for in the inner text, since the outer pair would make the test
    // on m_text succeed for every array.
    const std::string inner = m_text.size() >= 2 ? m_text.substr(1, m_text.size() - 2) : std::string();
    // Braces are tested first, so an array whose objects hold arrays is still OBJECT and gets
    // split by its braces.
    if (balanced(m_text, '{', '}')) {
        m_elementType = OBJECT;
    } else if (balanced(inner, '[', ']')) {
        // Strings are recognised by count: each needs two quotes, and n elements have n - 1
        // commas. ["a","b"] has 4 quotes and 1 comma, and 4 / 2 = 1 + 1.
        m_elementType = ARRAY;
    } else if (countOf(m_text, '"') % 2 == 0 && countOf(m_text, '"') / 2 == countOf(m_text, ',') + 1) {
        m_elementType = STRING;
    } else {
        std::vector<std::string> pieces;
        for (std::string p : split(inner, ',')) {
            removespace(p);
            if (!p.empty()) pieces.push_back(p);
        }
        if (!pieces.empty()) {
            // One piece that is not an integer moves the whole array on to the second test, which
            // integers pass too: [1, 2.5] becomes FLOATING. An empty array has no pieces and keeps
            // NONE.
            if (std::all_of(pieces.begin(), pieces.end(), isintegral))
                m_elementType = INTEGRAL;
            else if (std::all_of(pieces.begin(), pieces.end(), isfloating))
                m_elementType = FLOATING;
        }
    }
    return true;
}

bool JsonValue::toBool() const
{
    // Anything other than yes or true, in any letter case, gives false, including 1 and empty
    // text.
    const std::string l = lower(m_text);
    return l == "yes" || l == "true";
}

std::string JsonValue::toLower() const
{
    return lower(m_text);
}

std::string JsonValue::toUpper() const
{
    std::string out = m_text;
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> JsonValue::split(const std::string& text, char delimiter)
{
    return CFGValue::split(text, delimiter);
}

JsonValue JsonValue::fromArrayString(const std::string& text)
{
    // Only the text is taken over; the constructor works out the type and element type afresh.
    return JsonValue(CFGValue::fromArrayString(text).m_text);
}

std::vector<std::string> JsonValue::numericPieces() const
{
    std::vector<std::string> pieces;
    // The first and last characters are dropped without a look at what they are, so the result has
    // meaning only for a bracketed array. Shorter text has no such pair and gives no pieces.
    if (m_text.size() < 2) return pieces;
    for (std::string p : split(m_text.substr(1, m_text.size() - 2), ',')) {
        removespace(p);
        if (!p.empty()) pieces.push_back(p);
    }
    return pieces;
}

std::vector<bool> JsonValue::toBoolArray() const
{
    std::vector<bool> out;
    if (m_elementType != BOOLEAN) return out;
    for (const auto& p : numericPieces())
        out.push_back(p == "true");
    return out;
}

namespace {
// The numeric pieces of an array of integral or floating elements, each converted.
template <typename T, typename Convert>
std::vector<T> numericArray(const JsonValue& v, const std::vector<std::string>& pieces, Convert convert)
{
    std::vector<T> out;
    // The element type is checked before any conversion because std::stod and its relatives throw
    // on text that is not a number. For other arrays the result is empty.
    if (v.m_elementType != JsonValue::INTEGRAL && v.m_elementType != JsonValue::FLOATING) return out;
    for (const auto& p : pieces)
        out.push_back(convert(p));
    return out;
}
} // namespace

std::vector<double> JsonValue::toDoubleArray() const
{
    return numericArray<double>(*this, numericPieces(), [](const std::string& p) { return std::stod(p); });
}

std::vector<float> JsonValue::toFloatArray() const
{
    return numericArray<float>(*this, numericPieces(), [](const std::string& p) { return std::stof(p); });
}

std::vector<int> JsonValue::toIntArray() const
{
    // An array of FLOATING elements is accepted too: std::stoi stops at the dot, so 2.5 gives 2.
    // An element beyond the range of int throws std::out_of_range.
    return numericArray<int>(*this, numericPieces(), [](const std::string& p) { return std::stoi(p); });
}

std::vector<long> JsonValue::toLongArray() const
{
    return numericArray<long>(*this, numericPieces(), [](const std::string& p) { return std::stol(p); });
}

// End of the scanned range: the last non-blank character, a final ']' excluded.
static size_t scanEnd(const std::string& t)
{
    const size_t last = t.find_last_not_of(" \t\r\n\f\v");
    if (last == std::string::npos) return 0;
    return t[last] == ']' ? last : last + 1;
}

std::vector<std::string> JsonValue::toStringArray() const
{
    std::vector<std::string> out;
    if (m_elementType != STRING) return out;
    const size_t end = scanEnd(m_text);
    // Scanning starts behind the opening bracket and pairs quotes; commas play no part. In
    // ["a","b"] the quotes at 1 and 3 give a, those at 5 and 7 give b, and i = 8 reaches the end.
    // A backslash has no special meaning here.
    size_t i = 1;
    while (i < end) {
        const size_t open = m_text.find('"', i);
        if (open == std::string::npos || open >= end) break;
        const size_t close = m_text.find('"', open + 1);
        if (close == std::string::npos || close >= end) break; // unterminated element: dropped
        out.push_back(m_text.substr(open + 1, close - open - 1));
        i = close + 1;
    }
    return out;
}

std::vector<std::string> JsonValue::bracketed(char open, char close) const
{
    std::vector<std::string> out;
    const size_t end = scanEnd(m_text);
    // Starting at 1 skips the outer bracket, and end excludes its partner, so the pairs found are
    // the elements themselves. Deeper levels stay inside their element: [[1,2],[3]] gives [1,2]
    // and [3].
    size_t i = 1;
    while (i < end) {
        const size_t start = m_text.find(open, i);
        if (start == std::string::npos || start >= end) break;
        const size_t stop = matching(m_text, start, end, open, close);
        if (stop == std::string::npos) break; // unmatched element: dropped
        out.push_back(m_text.substr(start, stop - start + 1));
        i = stop + 1;
    }
    return out;
}

std::vector<std::string> JsonValue::toArrayStringArray() const
{
    if (m_elementType != ARRAY) return {};
    return bracketed('[', ']');
}

std::vector<JsonValue> JsonValue::toArrayArray() const
{
    std::vector<JsonValue> out;
    // Each element goes through the classifying constructor, so an inner array gets its own
    // element type and can be split again.
    for (const auto& t : toArrayStringArray())
        out.emplace_back(t);
    return out;
}

std::vector<std::string> JsonValue::toObjectStringArray() const
{
    if (m_elementType != OBJECT) return {};
    return bracketed('{', '}');
}

std::vector<MicaJson> JsonValue::toObjectArray() const
{
    std::vector<MicaJson> out;
    // Each element is parsed as a root object of its own; one with a format error still takes its
    // place in the result, with the keys read before the error.
    for (const auto& t : toObjectStringArray())
        out.emplace_back(t);
    return out;
}

// ---------------------------------------------------------------------------
// MicaJson: reader
// ---------------------------------------------------------------------------

MicaJson::MicaJson(const std::string& text)
{
    if (!text.empty()) parse(text);
}

bool MicaJson::parse(const std::string& input)
{
    // 1-2. Drop line ends; compact white space outside quoted values.
    std::string s;
    s.reserve(input.size());
    // valueContext is set by a colon, and a quote can raise quoted only while it is set. A blank
    // is copied only while quoted is raised, so "name" : "a b" becomes "name":"a b".
    bool valueContext = false, quoted = false;
    for (char c : input) {
        if (c == '\r' || c == '\n') continue;
        if (c == ':') {
            valueContext = true;
            s += c;
        } else if (c == '"') {
            if (quoted)
                quoted = false;
            else if (valueContext)
                quoted = true;
            s += c;
        } else if (c == ',' || c == ']' || c == '}') {
            valueContext = quoted = false;
            s += c;
        } else if (quoted || !isSpace(c)) {
            s += c;
        }
    }

    // 3. One root object.
    const size_t first = s.find_first_not_of(" \t\f\v");
    const size_t last = s.find_last_not_of(" \t\f\v");
    if (first == std::string::npos || s[first] != '{' || s[last] != '}'
        || countOf(s, '{') != countOf(s, '}')) {
        std::cerr << "MicaJson::parse :: wrong Json format:: mismatch '{' and '}' for root" << std::endl;
        // Every exit of parse returns true, so the result does not tell whether the format was
        // right. A format error shows as a message on std::cerr, and the keys stored before it
        // remain.
        return true;
    }
    const size_t close = last; // the root's closing brace

    // 4. One key at a time.
    size_t pos = first + 1;
    // At least two characters must be left before the closing brace for another key to start. This
    // ends the loop quietly for {} and after a trailing comma, where pos equals close.
    while (pos + 1 < close) {
        while (pos < close && isSpace(s[pos]))
            ++pos;
        if (pos >= close || s[pos] != '"') {
            std::cerr << "MicaJson::parse :: no valid keys" << std::endl;
            return true;
        }
        const size_t keyEnd = s.find('"', pos + 1);
        // An empty key is refused along with an unterminated one.
        if (keyEnd == std::string::npos || keyEnd >= close || keyEnd == pos + 1) {
            std::cerr << "MicaJson::parse :: no valid keys" << std::endl;
            return true;
        }
        const std::string key = s.substr(pos + 1, keyEnd - pos - 1);
        const size_t colon = s.find(':', keyEnd + 1);
        if (colon == std::string::npos || colon >= close) {
            std::cerr << "MicaJson::parse :: no value for key = " << key << std::endl;
            return true;
        }
        pos = colon + 1;
        while (pos < close && isSpace(s[pos]))
            ++pos;
        if (pos >= close) {
            std::cerr << "MicaJson::parse :: exceed range" << std::endl;
            return true;
        }

        std::string value;
        bool done = false;
        const char c = s[pos];
        if (c == '{' || c == '[') {
            const char closer = c == '{' ? '}' : ']';
            // The search stops below the root's closing brace, so a nested value that is never
            // closed is reported instead of borrowing that brace.
            const size_t end = matching(s, pos, close, c, closer);
            if (end == std::string::npos) {
                std::cerr << "MicaJson::parse :: wrong Json format:: mismatch '" << c << "' and '" << closer
                          << "' for key = " << key << std::endl;
                return true;
            }
            value = s.substr(pos, end - pos + 1);
            pos = end + 1;
            while (pos < close && isSpace(s[pos]))
                ++pos;
            // A comma leads to the next key, and the end of the root finishes the loop. With
            // anything else done stays false, and the next round expects a key right here.
            if (pos < close && s[pos] == ',')
                ++pos;
            else if (pos >= close || s[pos] == '}')
                done = true;
        } else {
            const size_t comma = s.find(',', pos);
            // The last value has no comma after it and runs up to the root's closing brace.
            if (comma == std::string::npos || comma >= close) {
                value = s.substr(pos, close - pos);
                done = true;
            } else {
                value = s.substr(pos, comma - pos);
                pos = comma + 1;
                while (pos < close && isSpace(s[pos]))
                    ++pos;
            }
        }
        m_values.emplace(key, JsonValue(value)); // an existing key keeps its first value
        if (done) break;
    }
    return true;
}

bool MicaJson::open(const std::string& file)
{
    // Values of an earlier parse are not cleared. Opening a second file adds its keys, and a key
    // already present keeps its old value.
    std::ifstream in(file);
    if (!in.is_open()) {
        std::cerr << "MicaJson::open::NOT FOUND FILE:: " << file << std::endl;
        return false;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    return parse(buf.str());
}

MicaJson MicaJson::fromFile(const std::string& file)
{
    MicaJson json;
    std::ifstream in(file);
    if (!in.is_open()) {
        std::cerr << "MicaJson::fromFile::NOT FOUND FILE:: " << file << std::endl;
        // A file that cannot be opened gives an object without values, so the caller sees the
        // failure only on std::cerr.
        return json;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    json.parse(buf.str());
    return json;
}

bool MicaJson::key(const std::string& name) const
{
    return m_values.count(name) > 0;
}

JsonValue& MicaJson::value(const std::string& name)
{
    // Every miss returns this same object. A write through the reference would show up in later
    // misses, so use key first when the value is to be changed.
    static JsonValue none;
    const auto it = m_values.find(name);
    return it == m_values.end() ? none : it->second;
}

const JsonValue& MicaJson::value(const std::string& name) const
{
    static const JsonValue none;
    const auto it = m_values.find(name);
    return it == m_values.end() ? none : it->second;
}

void MicaJson::describe() const
{
    for (const auto& [key, v] : m_values) {
        std::cout << std::left << std::setw(10) << key << " : (" << std::setw(8) << typeName(v.m_type);
        if (v.m_type == JsonValue::ARRAY) std::cout << " - " << elementName(v.m_elementType);
        std::cout << ") " << v.m_text << "\n";
    }
    // std::setw lasts for one output, but std::left stays in force on std::cout until it is
    // changed, hence the switch back to right.
    std::cout << std::right << std::flush;
}

// ---------------------------------------------------------------------------
// MicaJson: writer
// ---------------------------------------------------------------------------

void MicaJson::addObject(const std::string& key, const MicaJson& object)
{
    // The object is stored as the text it has now; later changes to it do not reach this entry.
    // Keys are not compared with earlier ones, so adding the same key twice writes it twice.
    m_entries.emplace_back("\"" + escapeJson(key) + "\"", object.jsonify());
    m_modified = true;
}

void MicaJson::addArray(const std::string& key, const std::vector<MicaJson>& objects, bool newlines)
{
    std::string text = "[";
    if (newlines) text += "\n";
    if (!objects.empty()) {
        if (newlines) text += "    ";
        for (size_t i = 0; i < objects.size(); ++i) {
            // jsonify gives several lines starting at column 0. Its first line follows the blanks
            // already written, and modifyIndents shifts the rest by the same 4.
            text += modifyIndents(4, objects[i].jsonify());
            const bool lastOne = i + 1 == objects.size();
            if (!lastOne) text += ",";
            if (newlines) {
                text += "\n";
                if (!lastOne) text += "    ";
            }
        }
    }
    text += "]";
    m_entries.emplace_back("\"" + escapeJson(key) + "\"", text);
    m_modified = true;
}

std::string MicaJson::jsonify() const
{
    std::string out = "{\n";
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const auto& [key, value] = m_entries[i];
        out += "    " + key + ":";
        // Only arrays and objects can span lines that need shifting. Each enclosing level adds its
        // own 4 blanks here, so text nested two levels deep ends up 8 further in. Without entries
        // the result is just the two braces on separate lines.
        if (!value.empty() && (value[0] == '[' || value[0] == '{'))
            out += modifyIndents(4, value);
        else
            out += value;
        if (i + 1 < m_entries.size()) out += ",";
        out += "\n";
    }
    out += "}";
    return out;
}

const std::string& MicaJson::jsonify()
{
    // The text is rebuilt only after a change, so code that alters m_entries must set m_modified
    // or the old text is returned. The cast picks the const overload; without it the call would
    // recurse without end. A later rebuild changes the text behind the returned reference.
    if (m_modified || m_text.empty()) {
        m_text = static_cast<const MicaJson&>(*this).jsonify();
        m_modified = false;
    }
    return m_text;
}

std::string MicaJson::modifyIndents(unsigned long long count, const std::string& text) const
{
    std::string out;
    const std::string pad(count, ' ');
    for (char c : text) {
        out += c;
        // Blanks go in after each newline, so the first line keeps its position and the caller has
        // to place it.
        if (c == '\n') out += pad;
    }
    return out;
}

bool MicaJson::save(const std::string& file)
{
    // The call is made for its effect on m_text, which may be out of date or still empty.
    jsonify();
    return save(file, m_text);
}

bool MicaJson::save(const std::string& file, const std::string& text)
{
    // The previous content of the file is replaced, not extended.
    std::ofstream out(file, std::ios::trunc);
    if (!out.is_open()) {
        std::cerr << "MicaJson::save::SAVE ERROR:: " << file << std::endl;
        return false;
    }
    out << text;
    out.close();
    return true;
}

// ---------------------------------------------------------------------------
// MicaJson: pattern extractors
// ---------------------------------------------------------------------------

std::string MicaJson::extractString(const std::string& text, const std::string& key)
{
    // " [string characters]* \s* "  (the run takes the trailing blanks too)
    return firstValue(text, key, [](const std::string& t, size_t i, std::string& capture) {
        if (i >= t.size() || t[i] != '"') return false;
        const size_t end = skip(t, i + 1, stringChar);
        // A character outside the set, such as a comma, makes this refuse the value, and
        // firstValue goes on to the next occurrence of the key.
        if (end >= t.size() || t[end] != '"') return false;
        capture = t.substr(i + 1, end - i - 1);
        return true;
    });
}

std::string MicaJson::extractNumber(const std::string& text, const std::string& key)
{
    // [digits and dots]*: always matches, possibly empty
    return firstValue(text, key, [](const std::string& t, size_t i, std::string& capture) {
        // Because this always accepts, the first key followed by a colon settles the result: 3.5
        // gives "3.5", while a quoted value gives empty text.
        capture = t.substr(i, skip(t, i, numberChar) - i);
        return true;
    });
}

std::string MicaJson::extractBool(const std::string& text, const std::string& key)
{
    return firstValue(text, key, [](const std::string& t, size_t i, std::string& capture) {
        // Only the start of the value is compared, in lower case. i is at most the text's size, so
        // compare does not throw, and a remainder shorter than the word simply differs.
        for (const char* word : { "true", "false" })
            if (t.compare(i, std::strlen(word), word) == 0) {
                capture = word;
                return true;
            }
        return false;
    });
}

std::string MicaJson::extractArray(const std::string& text, const std::string& key)
{
    return firstValue(text, key, [](const std::string& t, size_t i, std::string& capture) {
        // arrayChar has no brackets, so an array that holds another array does not match.
        return bracketed(t, i, '[', ']', arrayChar, capture);
    });
}

std::string MicaJson::extractObject(const std::string& text, const std::string& key)
{
    return firstValue(text, key, [](const std::string& t, size_t i, std::string& capture) {
        // objectChar includes square brackets but no braces: {"a":[1,2]} matches, and an object
        // that contains another object does not.
        return bracketed(t, i, '{', '}', objectChar, capture);
    });
}

std::vector<std::string> MicaJson::extractNumberFromArray(const std::string& text)
{
    // Every match of "? \s* [digits and dots]+ \s* "? is one whole run of
    // digits and dots: the quotes and blanks around a run are optional.
    std::vector<std::string> out;
    // i is at the start of a run each time the body is entered. In "[1, 2.5]" it begins at 1, then
    // passes the comma and blank to 2.5, giving two items.
    for (size_t i = skip(text, 0, [](char c) { return !numberChar(c); }); i < text.size();) {
        const size_t end = skip(text, i, numberChar);
        out.push_back(text.substr(i, end - i));
        i = skip(text, end, [](char c) { return !numberChar(c); });
    }
    return out;
}

std::vector<std::string> MicaJson::extractStringFromArray(const std::string& text)
{
    // " \s* [string characters]* \s* ": the captured text starts after the
    // leading blanks and keeps the trailing ones.
    std::vector<std::string> out;
    size_t p = text.find('"');
    while (p != std::string::npos) {
        const size_t begin = skip(text, p + 1, blankChar);
        const size_t end = skip(text, begin, stringChar);
        if (end < text.size() && text[end] == '"') {
            out.push_back(text.substr(begin, end - begin));
            p = text.find('"', end + 1);
        } else {
            // Only the opening quote is given up after a mismatch; the next quote, whatever its
            // role, is tried as a new opening.
            p = text.find('"', p + 1);
        }
    }
    return out;
}

namespace {
// There is no general definition, so a type without a specialisation below cannot be used. The
// specialisations stop at the first character that does not fit, so int takes 2.5 as 2, and they
// throw when there is no number at all.
template <typename T> T convert(const std::string& s);
template <> int convert<int>(const std::string& s)
{
    return std::stoi(s);
}
template <> double convert<double>(const std::string& s)
{
    return std::stod(s);
}
template <> float convert<float>(const std::string& s)
{
    return std::stof(s);
}
} // namespace

template <typename T>
std::vector<T> MicaJson::extractNumericArray(const std::string& text, const std::string& key)
{
    std::vector<T> out;
    // A missing key gives an empty array text, which has no runs of digits, so the result is empty
    // and nothing is thrown.
    for (const auto& item : extractNumberFromArray(extractArray(text, key)))
        if (!item.empty()) out.push_back(convert<T>(item));
    return out;
}

template <typename T> T MicaJson::extractNumericValue(const std::string& text, const std::string& key)
{
    const std::string v = extractNumber(text, key);
    // The thrown object is a string literal, so a handler for const char* is needed; one for
    // std::exception does not catch it. The conversion below throws standard exceptions instead.
    if (v.empty()) throw "not a value";
    return convert<T>(v);
}

bool MicaJson::extractBoolValue(const std::string& text, const std::string& key)
{
    const std::string v = extractBool(text, key);
    if (v.empty()) throw "not a boolean";
    // extractBool yields only "true", "false" or empty text, and empty is ruled out above, so this
    // is true exactly for "true".
    return v != "false";
}

// The template bodies are in this source file, so other sources can link only against the types
// instantiated here. A new type needs its lines here and a convert specialisation.
template std::vector<int> MicaJson::extractNumericArray<int>(const std::string&, const std::string&);
template std::vector<double> MicaJson::extractNumericArray<double>(const std::string&, const std::string&);
template std::vector<float> MicaJson::extractNumericArray<float>(const std::string&, const std::string&);
template int MicaJson::extractNumericValue<int>(const std::string&, const std::string&);
template double MicaJson::extractNumericValue<double>(const std::string&, const std::string&);
template float MicaJson::extractNumericValue<float>(const std::string&, const std::string&);
