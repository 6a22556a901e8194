// Hand-made level-5 MAT-file bytes for reader tests: every helper returns the
// little-endian bytes of one piece, so a test can break exactly one rule.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace matbytes {

inline std::string u32(uint32_t v)
{
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k)
        s[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}

inline std::string i32s(const std::vector<int32_t>& v)
{
    std::string s;
    for (int32_t x : v)
        s += u32(static_cast<uint32_t>(x));
    return s;
}

inline std::string f64s(const std::vector<double>& v)
{
    std::string s(v.size() * 8, '\0');
    if (!v.empty()) std::memcpy(&s[0], v.data(), s.size());
    return s;
}

inline std::string pad8(std::string s)
{
    s.resize((s.size() + 7) / 8 * 8, '\0');
    return s;
}

// Normal element: type, byte count (the data's size unless given), data, padding.
inline std::string element(uint32_t type, const std::string& data, long long count = -1)
{
    return u32(type) + u32(static_cast<uint32_t>(count < 0 ? data.size() : count)) + pad8(data);
}

// Small element: type and count in one word, at most 4 data bytes, padding to 4.
inline std::string smallElement(uint32_t type, const std::string& data)
{
    std::string d = data;
    d.resize(4, '\0');
    return u32(type | static_cast<uint32_t>(data.size()) << 16) + d;
}

inline std::string flags(int cls, bool complex = false, uint32_t nzmax = 0)
{
    std::string f(8, '\0');
    f[0] = static_cast<char>(cls);
    f[1] = complex ? 0x08 : 0;
    return element(6, f.substr(0, 4) + u32(nzmax));
}

inline std::string dims(const std::vector<int32_t>& d)
{
    return element(5, i32s(d));
}

inline std::string name(const std::string& n)
{
    return n.size() <= 4 && !n.empty() ? smallElement(1, n) : element(1, n);
}

// A whole variable: array tag with the body's size (or the given count) and the body.
inline std::string matrix(const std::string& body, long long count = -1)
{
    return u32(14) + u32(static_cast<uint32_t>(count < 0 ? body.size() : count)) + body;
}

// An m x n double variable.
inline std::string doubles(const std::string& n, int32_t rows, int32_t cols, const std::vector<double>& v)
{
    return matrix(flags(6) + dims({ rows, cols }) + name(n) + element(9, f64s(v)));
}

// An m x n sparse double variable "sp" from its row indices, column starts and values
// (the row indices in the small form when there is at most one).
inline std::string sparseDoubles(int32_t m, int32_t n, const std::vector<int32_t>& ir,
    const std::vector<int32_t>& jc, const std::vector<double>& v)
{
    const std::string rows = ir.size() <= 1 ? smallElement(5, i32s(ir)) : element(5, i32s(ir));
    return matrix(flags(5) + dims({ m, n }) + name("sp") + rows + element(5, i32s(jc)) + element(9, f64s(v)));
}

// The 128-byte header with the given endian indicator.
inline std::string header(const char* endian = "IM")
{
    std::string h(128, '\x02');
    const std::string text = "MATLAB 5.0 MAT-file, test";
    h.replace(0, text.size() + 1, text + '\0');
    h.replace(116, 8, std::string(8, '\0'));
    h[124] = 0;
    h[125] = 1;
    h[126] = endian[0];
    h[127] = endian[1];
    return h;
}

} // namespace matbytes
