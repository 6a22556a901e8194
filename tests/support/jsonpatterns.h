// The JSON pattern extractors' patterns as regular expressions (ECMAScript
// grammar of std::regex): the oracle that the extractors' scanners are held to
// in the tests and the fuzz target. Only for short texts: std::regex recurses
// once per character and overflows the stack on long values.
#pragma once

// GCC 12 reports false "may be used uninitialized" warnings inside <regex> when optimising.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <regex>
#include <string>
#include <vector>

namespace kerlon::test::jsonpatterns {

// A text as a literal inside a pattern.
inline std::string literal(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}/").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Characters of a string value.
const std::string STRING_RUN = "[A-Za-z0-9\\-_\\s:/<>.]*";

// The five patterns of one key: "key", blanks, ':', blanks, then the value.
struct KeyPatterns {
    explicit KeyPatterns(const std::string& key)
        : string(prefix(key) + "\"(" + STRING_RUN + ")\\s*\"")
        , number(prefix(key) + "([0-9.]*)\\s*,?")
        , boolean(prefix(key) + "(true|false)\\s*,?")
        , array(prefix(key) + "(\\[\\s*[A-Za-z0-9,\\s\".]+\\s*\\]),?")
        , object(prefix(key) + "(\\{\\s*[A-Za-z0-9,\\s\".:\\[\\]]+\\s*\\}),?")
    {
    }
    static std::string prefix(const std::string& key) { return "\"" + literal(key) + "\"\\s*:\\s*"; }
    std::regex string, number, boolean, array, object;
};

// The patterns of the array scans.
inline const std::regex& numberRun()
{
    static const std::regex re("\"?\\s*([0-9.]+)\\s*\"?");
    return re;
}
inline const std::regex& stringRun()
{
    static const std::regex re("\"\\s*(" + STRING_RUN + ")\\s*\"");
    return re;
}

// The capture of the first match, or empty.
inline std::string first(const std::string& text, const std::regex& pattern)
{
    std::smatch m;
    return std::regex_search(text, m, pattern) ? m[1].str() : "";
}

// The captures of every match, each search resuming after the previous match.
inline std::vector<std::string> all(const std::string& text, const std::regex& pattern)
{
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1].str());
    return out;
}

} // namespace kerlon::test::jsonpatterns
