// Text dump of loaded tmx arrays in the format of the oracle scripts
// (matoracle.py, matoracle.m): one line per array,
//   <name> <class> <M>x<N>[x...][ complex] : <values, column-major>
// children indented by two more spaces and named "-"; a struct line ends with
// "fields a,b"; sparse values are "row,col,value"; floating values %.17g with
// nan, inf, -inf; integers in full; char arrays as code units; complex "re,im".
#pragma once

#include "quorra/tmex/tmex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace matdump {

// The class id is the index, so the table must keep the numeric order of tmxClass from 0 to 15;
// any other value reads as unknown.
inline const char* className(tmxClass c)
{
    static const char* names[] = { "unknown", "cell", "struct", "object", "char", "sparse", "double",
        "single", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64" };
    return c >= 0 && c <= 15 ? names[c] : "unknown";
}

// NaN and infinities are spelled out here because printf may add a sign to a NaN. 17 significant
// digits are enough to tell any two doubles apart, and the longest result, such as
// -1.7976931348623157e+308 with 24 characters, fits the buffer.
inline std::string floatText(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// Element k of a stored buffer of type t, printed the way class c prints it.
inline std::string valueText(const void* buf, tmiDataType t, long long k, tmxClass c)
{
    const char* p = static_cast<const char*>(buf) + k * tmxElementSize(t);
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    bool isUnsigned = false, isFloat = false;
    // The stored type picks one of three wide holders: i for signed, u for unsigned, d for
    // floating values. Keeping 64-bit integers out of d matters, since a double holds them exactly
    // only up to 2^53.
    switch (t) {
    case tmiINT8: {
        int8_t x;
        std::memcpy(&x, p, 1);
        i = x;
        break;
    }
    case tmiUINT8: {
        uint8_t x;
        std::memcpy(&x, p, 1);
        u = x;
        isUnsigned = true;
        break;
    }
    case tmiINT16: {
        int16_t x;
        std::memcpy(&x, p, 2);
        i = x;
        break;
    }
    case tmiUINT16: {
        uint16_t x;
        std::memcpy(&x, p, 2);
        u = x;
        isUnsigned = true;
        break;
    }
    case tmiINT32: {
        int32_t x;
        std::memcpy(&x, p, 4);
        i = x;
        break;
    }
    case tmiUINT32: {
        uint32_t x;
        std::memcpy(&x, p, 4);
        u = x;
        isUnsigned = true;
        break;
    }
    case tmiINT64: {
        int64_t x;
        std::memcpy(&x, p, 8);
        i = x;
        break;
    }
    case tmiUINT64: {
        uint64_t x;
        std::memcpy(&x, p, 8);
        u = x;
        isUnsigned = true;
        break;
    }
    case tmiSINGLE: {
        float x;
        std::memcpy(&x, p, 4);
        d = x;
        isFloat = true;
        break;
    }
    case tmiDOUBLE: {
        std::memcpy(&d, p, 8);
        isFloat = true;
        break;
    }
    default:
        return "?";
    }
    // The class can be wider than the stored type: the byte 250 in a double array is printed as
    // the double 250.
    if (c == tmxDOUBLE_CLASS || c == tmxSINGLE_CLASS) {
        if (!isFloat) d = isUnsigned ? static_cast<double>(u) : static_cast<double>(i);
        return floatText(d);
    }
    if (isFloat) return floatText(d);
    return isUnsigned ? std::to_string(u) : std::to_string(i);
}

inline std::string shapeText(const _tmxArray* a)
{
    // With fewer than two dimensions the list cannot give M x N, so the getters supply both; they
    // take a non-const pointer, hence the cast.
    if (a->ndims < 2) {
        _tmxArray* m = const_cast<_tmxArray*>(a);
        return std::to_string(tmxGetM(m)) + "x" + std::to_string(tmxGetN(m));
    }
    std::string s;
    for (int k = 0; k < a->ndims; ++k)
        s += (k ? "x" : "") + std::to_string(a->dims[k]);
    return s;
}

// Appends the text of one array to out and calls itself for children with a deeper indent. A null
// array, such as an unset cell, still gets a line, so the positions of its siblings stay visible.
inline void dumpArray(const std::string& name, _tmxArray* a, const std::string& indent, std::string& out)
{
    if (!a) {
        out += indent + name + " missing\n";
        return;
    }
    std::string line = indent + name + " ";
    if (tmxIsSparse(a)) {
        // Shape, type and values of a sparse array are read from c, not from a.
        _tmxArray* c = tmxGetSparse(a);
        line += std::string("sparse ") + shapeText(c) + (c->complex ? " complex" : "") + " :";
        const tmxClass cls = tmxGetClassID(c->datatype);
        for (int col = 0; col < c->dims[1]; ++col) {
            std::vector<std::pair<int, int>> entries; // row, index
            // Column col owns the entries jc[col] up to but not including jc[col + 1]: starts of
            // 0, 0, 1 mean an empty column 0 and entry 0 in column 1. Sorting by row makes the
            // text independent of the stored order, and e still leads to the value.
            for (int e = c->jc[col]; e < c->jc[col + 1]; ++e)
                entries.emplace_back(c->ir[e], e);
            std::sort(entries.begin(), entries.end());
            for (const auto& [row, e] : entries) {
                line += " " + std::to_string(row) + "," + std::to_string(col) + ","
                    + valueText(c->pr, c->datatype, e, cls);
                if (c->complex) line += "," + valueText(c->pi, c->datatype, e, cls);
            }
        }
        out += line + "\n";
        return;
    }
    if (tmxIsCell(a) || tmxIsStruct(a)) {
        line += std::string(className(a->classid)) + " " + shapeText(a);
        if (tmxIsStruct(a)) {
            line += " fields ";
            for (int f = 0; f < a->nfields; ++f)
                line += (f ? "," : "") + std::string(a->fieldnames[f]);
        }
        out += line + "\n";
        for (int k = 0; k < a->nchildren; ++k)
            dumpArray("-", a->children[k], indent + "  ", out);
        return;
    }
    line += std::string(className(a->classid)) + " " + shapeText(a) + (a->complex ? " complex" : "") + " :";
    const int size = tmxElementSize(a->datatype);
    // The count comes from the stored bytes, not from the dimensions. An element size of 0 gives
    // no values instead of a division by zero.
    const long long n = size ? a->nbytes / size : 0;
    for (long long k = 0; k < n; ++k) {
        if (tmxIsChar(a)) {
            // Passing an integer class makes the code unit appear as a number, 97 for an a,
            // whatever the array's own class.
            line += " " + valueText(a->pr, a->datatype, k, tmxUINT32_CLASS);
            continue;
        }
        line += " " + valueText(a->pr, a->datatype, k, a->classid);
        if (a->complex) line += "," + valueText(a->pi, a->datatype, k, a->classid);
    }
    out += line + "\n";
}

inline std::string dump(const std::vector<_tmxArray*>& arrays)
{
    std::string out;
    for (_tmxArray* a : arrays)
        dumpArray(a->name ? a->name : "", a, "", out);
    return out;
}

} // namespace matdump
