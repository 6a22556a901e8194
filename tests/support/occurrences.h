// How often a text holds another (console and log checks).
#pragma once

#include <cstddef>
#include <string>

namespace kerlon::test {

// Non-overlapping occurrences of needle (not empty) in text.
inline size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

} // namespace kerlon::test
