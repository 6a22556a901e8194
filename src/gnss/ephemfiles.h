// Binary files of ephemeris records and stores, raw memory dumps, and the
// distinct satellites of a list of ephemerides.
//
// Ephemeris record: 316 bytes, little-endian, the _gnss_ephemeris fields one
// after the other in declaration order without gaps (gtime as int64 seconds
// and double fraction). Store file: int64 count, double maxAge (s), then 32
// blocks in PRN order, each an unsigned 64-bit record count and the records.
#pragma once

#include "gnssdef.h"

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

struct EphemerisSerialize {
    static constexpr size_t RECORD_SIZE = 316; // bytes

    // Writes one record.
    static std::ofstream& dump(std::ofstream& out, const _gnss_ephemeris& e);
    // Reads one record; false at the first field that cannot be read (the
    // fields read so far stay in e).
    static bool load(std::ifstream& in, _gnss_ephemeris& e);

    // Writes a store file; false (with "File open failded : <path>") when the file cannot be opened.
    static bool dump(const std::string& path, const _gnss_ephemeris_db& db);
    // Appends the file's records to db's lists and takes its count and maxAge.
    // A damaged file leaves the records read before the damage.
    static bool load(const std::string& path, _gnss_ephemeris_db& db);
    // A new store read from the file; its count is 0 when the file cannot be opened.
    static _gnss_ephemeris_db load(const std::string& path);
};

struct Dump {
    // Writes size bytes of data to the file (truncating it).
    static bool dump(const std::string& path, const void* data, size_t size);
    // Reads exactly size bytes into data; false for a shorter file.
    static bool load(const std::string& path, void* data, size_t size);
};

// Distinct satellite indices (mode 's') or PRNs (any other mode), ascending.
std::vector<int> unique(const std::vector<_gnss_ephemeris>& v, char mode);
