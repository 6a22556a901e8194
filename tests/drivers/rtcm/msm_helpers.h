// Helpers of the MSM tests: an encoder of MSM payloads from raw field values
// (written here from the message layout, independently of the decoder and of
// the encoder under test), a plain bit reader, and a reader of RINEX 3
// observation files of every system.
#pragma once

#include "support/bitwriter.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kerlon::test {

// Raw field values of one MSM. Empty vectors mean zeros; the cell vectors
// are indexed by present cell (satellite-major order).
struct MsmFields {
    int message = 1074;
    int station = 0;
    uint32_t epoch = 0; // 30 bits: ms of week (GLONASS: 3 bits day, 27 bits ms of day)
    int multiple = 0;
    int iods = 0, clockSteering = 0, externalClock = 0, smoothing = 0, smoothingInterval = 0;
    std::vector<int> sats; // satellite ids 1..64 (any order, each once)
    std::vector<int> sigs; // signal ids 1..32
    std::vector<int> cells; // nsat x nsig flags in mask order; empty = every cell present
    std::vector<uint32_t> roughMs, extended, roughMod;
    std::vector<int32_t> roughRate;
    std::vector<int32_t> finePr, finePh, fineRate;
    std::vector<uint32_t> lock, half, cnr;
};

// The payload of an MSM of type 1..7 (the last digit of the message number;
// types 1..3 get the header only).
inline std::vector<uint8_t> msmPayload(const MsmFields& f)
{
    const int type = f.message % 10;
    BitWriter w;
    w.put(static_cast<uint64_t>(f.message), 12);
    w.put(static_cast<uint64_t>(f.station), 12);
    w.put(f.epoch, 30);
    w.put(static_cast<uint64_t>(f.multiple), 1);
    w.put(static_cast<uint64_t>(f.iods), 3);
    w.put(0, 7);
    w.put(static_cast<uint64_t>(f.clockSteering), 2);
    w.put(static_cast<uint64_t>(f.externalClock), 2);
    w.put(static_cast<uint64_t>(f.smoothing), 1);
    w.put(static_cast<uint64_t>(f.smoothingInterval), 3);
    uint64_t satMask = 0;
    for (int s : f.sats)
        satMask |= 1ULL << (64 - s);
    uint32_t sigMask = 0;
    for (int s : f.sigs)
        sigMask |= 1u << (32 - s);
    w.put(satMask, 64);
    w.put(sigMask, 32);
    const size_t ncells = f.sats.size() * f.sigs.size();
    int present = 0;
    for (size_t k = 0; k < ncells; ++k) {
        const int on = f.cells.empty() ? 1 : f.cells[k];
        w.put(static_cast<uint64_t>(on), 1);
        present += on;
    }
    if (type < 4) return w.bytes();
    const bool rates = type == 5 || type == 7;
    const bool high = type >= 6;
    const size_t nsat = f.sats.size();
    auto at = [](const auto& v, size_t i) { return i < v.size() ? v[i] : 0; };
    for (size_t j = 0; j < nsat; ++j)
        w.put(at(f.roughMs, j), 8);
    if (rates)
        for (size_t j = 0; j < nsat; ++j)
            w.put(at(f.extended, j), 4);
    for (size_t j = 0; j < nsat; ++j)
        w.put(at(f.roughMod, j), 10);
    if (rates)
        for (size_t j = 0; j < nsat; ++j)
            w.puts(at(f.roughRate, j), 14);
    for (int c = 0; c < present; ++c)
        w.puts(at(f.finePr, c), high ? 20 : 15);
    for (int c = 0; c < present; ++c)
        w.puts(at(f.finePh, c), high ? 24 : 22);
    for (int c = 0; c < present; ++c)
        w.put(at(f.lock, c), high ? 10 : 4);
    for (int c = 0; c < present; ++c)
        w.put(at(f.half, c), 1);
    for (int c = 0; c < present; ++c)
        w.put(at(f.cnr, c), high ? 10 : 6);
    if (rates)
        for (int c = 0; c < present; ++c)
            w.puts(at(f.fineRate, c), 15);
    return w.bytes();
}

// Fields most significant bit first from a byte vector.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& bytes)
        : m_bytes(bytes)
    {
    }
    uint64_t get(int len)
    {
        uint64_t v = 0;
        for (int k = 0; k < len; ++k, ++m_pos)
            v = (v << 1) | ((m_bytes.at(m_pos / 8) >> (7 - m_pos % 8)) & 1u);
        return v;
    }
    size_t pos() const { return m_pos; }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_pos = 0;
};

// RINEX 3 observations: per system letter the header's observation types,
// and per (ms of day, satellite "G03") the values (NaN where blank).
struct Rinex3Obs {
    std::map<char, std::vector<std::string>> types;
    std::map<std::pair<long long, std::string>, std::vector<double>> values;

    // The value of type for a satellite at an epoch; NaN when absent.
    double get(long long msOfDay, const std::string& sat, const std::string& type) const
    {
        const auto t = types.find(sat[0]);
        const auto r = values.find({ msOfDay, sat });
        if (t == types.end() || r == values.end()) return NAN;
        for (size_t k = 0; k < t->second.size(); ++k)
            if (t->second[k] == type) return r->second[k];
        return NAN;
    }
};

inline Rinex3Obs readRinex3Obs(const std::string& path)
{
    Rinex3Obs out;
    std::ifstream in(path);
    std::string line;
    char sys = 0;
    int left = 0;
    while (std::getline(in, line)) {
        if (line.find("END OF HEADER") != std::string::npos) break;
        if (line.find("SYS / # / OBS TYPES") == std::string::npos) continue;
        if (line[0] != ' ') {
            sys = line[0];
            left = std::stoi(line.substr(3, 3));
        }
        for (int k = 0; k < 13 && left > 0; ++k, --left)
            out.types[sys].push_back(line.substr(7 + 4 * k, 3));
    }
    long long ms = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            const int h = std::stoi(line.substr(13, 2)), m = std::stoi(line.substr(16, 2));
            const double s = std::stod(line.substr(19, 11));
            ms = std::llround((h * 3600 + m * 60 + s) * 1000);
            continue;
        }
        const std::string sat = line.substr(0, 3);
        const auto t = out.types.find(sat[0]);
        if (t == out.types.end()) continue;
        std::vector<double> v;
        for (size_t k = 0; k < t->second.size(); ++k) {
            const size_t pos = 3 + 16 * k;
            const std::string field = pos + 14 <= line.size() ? line.substr(pos, 14) : std::string();
            v.push_back(field.find_first_not_of(' ') == std::string::npos ? NAN : std::stod(field));
        }
        out.values[{ ms, sat }] = v;
    }
    return out;
}

} // namespace kerlon::test
