// MicaNTRIP: parsing of the caster's source table (its STR lines).
#include "drivers/ntrip/ntrip.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Returns the first match in [begin, end), or nullptr. The end pointer bounds the search, so the
// text needs no terminating NUL; a pattern longer than the range finds nothing.
const char* findIn(const char* begin, const char* end, const char* pattern)
{
    const size_t m = std::strlen(pattern);
    for (const char* p = begin; p + m <= end; ++p)
        if (std::memcmp(p, pattern, m) == 0) return p;
    return nullptr;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A one-digit number: the first non-blank character minus '0'.
bool digitField(const std::string& f, int* out)
{
    size_t i = 0;
    while (i < f.size() && isBlank(f[i]))
        ++i;
    if (i == f.size()) return true; // empty: the default stays
    // Only this one character is looked at: " 2" and "2x" both store 2, while "x2" fails.
    if (f[i] < '0' || f[i] > '9') return false;
    *out = f[i] - '0';
    return true;
}

// The whole field (blanks around it allowed) as a decimal number.
bool realField(const std::string& f, float* out)
{
    // A blank field succeeds without touching *out, so the record keeps its default.
    if (f.find_first_not_of(" \t") == std::string::npos) return true;
    // strtod sets errno on a range error but does not clear it; a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* stop = nullptr;
    const double v = std::strtod(f.c_str(), &stop);
    if (stop == f.c_str() || errno == ERANGE) return false;
    while (*stop && isBlank(*stop))
        ++stop;
    // Anything but blanks after the number fails the field: "50.10 " passes, "50.10N" does not.
    if (*stop) return false;
    *out = static_cast<float>(v);
    return true;
}

bool unsignedField(const std::string& f, unsigned* out)
{
    size_t i = f.find_first_not_of(" \t");
    if (i == std::string::npos) return true;
    unsigned long long v = 0;
    size_t digits = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i, ++digits) {
        v = v * 10 + static_cast<unsigned>(f[i] - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow: 4294967295 passes, 4294967296 fails.
        if (v > 0xFFFFFFFFull) return false;
    }
    while (i < f.size() && isBlank(f[i]))
        ++i;
    // Signs and inner blanks are refused: "-5" has no leading digit, and "96 00" stops before the
    // end of the field.
    if (digits == 0 || i != f.size()) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

} // namespace

// Fills the record field by field, so a false result can leave the fields before the bad one
// already written. Missing or empty fields keep the values the record came with.
bool MicaNTRIP::parseSourceRecord(const char* begin, const char* end, _source_table_record* record)
{
    if (!begin || !end || end <= begin || !record) return false;
    // The line end is cut off first, or it would become part of the last field.
    while (end > begin && (end[-1] == '\r' || end[-1] == '\n'))
        --end;
    const char* str = findIn(begin, end, "STR;");
    if (!str) return false;

    // Fields in record order; the last (misc) takes the rest of the line.
    constexpr int kFields = 18;
    std::string fields[kFields];
    int count = 0;
    const char* p = str + 4;
    // Adjacent semicolons give an empty field, and a trailing one gives a final empty field. The
    // 18th field is not searched for semicolons, so those inside it stay in its text.
    while (count < kFields) {
        const char* semicolon = count == kFields - 1
            ? nullptr
            : static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
        const char* stop = semicolon ? semicolon : end;
        fields[count++].assign(p, stop);
        if (!semicolon) break;
        p = semicolon + 1;
    }

    _source_table_record& r = *record;
    auto text = [&](int i, std::string& out) {
        if (i < count && !fields[i].empty()) out = fields[i];
    };
    auto character = [&](int i, char& out) {
        if (i < count && !fields[i].empty()) out = fields[i][0];
    };
    text(0, r.mountpoint);
    text(1, r.identifier);
    text(2, r.format);
    text(3, r.formatDetails);
    if (count > 4 && !digitField(fields[4], &r.carrier)) return false;
    text(5, r.navigationSystem);
    text(6, r.network);
    if (count > 7)
        for (size_t i = 0; i < 3 && i < fields[7].size(); ++i)
            r.country[i] = fields[7][i];
    if (count > 8 && !realField(fields[8], &r.latitude)) return false;
    if (count > 9 && !realField(fields[9], &r.longitude)) return false;
    if (count > 10 && !digitField(fields[10], &r.nmea)) return false;
    if (count > 11 && !digitField(fields[11], &r.solution)) return false;
    text(12, r.generator);
    text(13, r.compression);
    character(14, r.authentication);
    character(15, r.fee);
    if (count > 16 && !unsignedField(fields[16], &r.bitrate)) return false;
    text(17, r.misc);
    return true;
}

// Replaces the previous table, even when the new text yields no records. A line that fails is
// reported and skipped; the following lines are still parsed.
void MicaNTRIP::parseSourceTable(const char* text, int length)
{
    m_sourceTable.clear();
    if (!text || length <= 4) return;
    const char* end = text + length;
    const char* p = findIn(text, end, "STR;");
    if (!p) return;
    // A remainder of 22 bytes or fewer ends the loop unparsed, for instance a closing
    // "ENDSOURCETABLE\r\n" of 16 bytes.
    while (end - p > 22) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = lf ? lf : end;
        _source_table_record record;
        if (parseSourceRecord(p, lineEnd, &record))
            m_sourceTable.push_back(record);
        else
            std::cerr << "MicaNTRIP::parseSourceTable: source record parsing failed" << std::endl;
        p = lf ? lf + 1 : end;
    }
}
