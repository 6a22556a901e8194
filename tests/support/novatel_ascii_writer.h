// Writer of NovAtel OEM ASCII logs for the tests: lines
// "#" header ";" fields "*" CRC-32 (eight hexadecimal digits) CR LF of RANGEA,
// GPSEPHEMA, IONUTCA, SATXYZ2A and BESTPOSA, any other log line, command
// responses and the NMEA GPGSV sentences to interleave.
//
// It takes the records of the binary test encoder (novatel_encoder.h), so that
// one set of values gives both a binary and an ASCII stream. Doubles are
// written with 17 significant digits (read back they are the same doubles),
// the header's seconds of week with three decimals as receivers write them.
//
// Typical use:
//   novatel::AsciiWriter w;
//   w.range(week, tow, {novatel::RangeObs::gps(prn, 0, psr, adr, cn0)});
//   w.gsv(satellites);
//   std::string text = w.text();
#pragma once

#include "support/novatel_encoder.h"

#include <string>
#include <vector>

namespace kerlon::test::novatel {

// One whole log line: "#" name "," port ",0,72.5,FINESTEERING," week "," seconds
// (three decimals) ",02000000,b1f6,15761;" body "*" CRC CR LF; the CRC covers
// the text between "#" and "*" and is xor-ed with crcXor.
std::string asciiLine(const std::string& name, int week, double tow, const std::string& body,
    uint32_t crcXor = 0, const std::string& port = "COM1");

// The log bodies (the text between ";" and "*").
std::string rangeText(const std::vector<RangeObs>& obs);
std::string satxyz2Text(const std::vector<SatXYZ>& sats);
std::string ionutcText(const IonUtc& v);
std::string bestposText(const BestPos& p);
std::string gpsephemText(const _gnss_ephemeris& e);

// A NovAtel ASCII stream under construction: lines appended in order.
class AsciiWriter {
public:
    AsciiWriter& range(int week, double tow, const std::vector<RangeObs>& obs);
    AsciiWriter& satxyz2(int week, double tow, const std::vector<SatXYZ>& sats);
    AsciiWriter& ionutc(int week, double tow, const IonUtc& v);
    AsciiWriter& bestpos(int week, double tow, const BestPos& p);
    AsciiWriter& gpsephem(int week, double tow, const _gnss_ephemeris& e);
    AsciiWriter& gsv(const std::vector<GsvSat>& sats);
    AsciiWriter& log(const std::string& name, int week, double tow, const std::string& body);
    AsciiWriter& append(const std::string& text);
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

} // namespace kerlon::test::novatel
