/*
 * Formats what a Simulator holds or computes into fixed-column text products and into the framed
 * TARVO byte stream, leaving the simulator itself unchanged. The text writers open a File, print
 * the header records and then loop over epochs or sample times. The SP3 and clock writers share
 * satellitesOf and sampleTimes, so for equal interval and margin they cover the same satellites at
 * the same times, with the same clock convention. For the stream, tarvoStream fetches the
 * corrections of one epoch at a time, tarvoMessages packs them into bit fields, and each resulting
 * body is framed and appended. Column and bit widths are the contract with the readers.
 */
#include "support/simulator/export.h"

#include "support/bitwriter.h"
#include "support/rtcm3_framer.h"
#include "support/tarvo_encoder.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kerlon::test::sim {

namespace {

// Owns one output stream from opening to closing, so a writer that throws halfway still closes its
// file.
struct File {
    explicit File(const std::string& path)
        : f(std::fopen(path.c_str(), "w"))
    {
        // A constructor that throws runs no destructor, and here there is no stream to close.
        if (!f) throw std::runtime_error("cannot write " + path);
    }
    ~File()
    {
        if (f) std::fclose(f);
    }
    // Two copies would close the same stream twice.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // A header line: the text left-justified in 60 columns, then the label.
    void header(const std::string& text, const char* label)
    {
        // The precision cuts as well as the width pads: a text of 12 characters gets 48 blanks,
        // one of 70 loses its last 10, and the label starts in column 61 either way.
        std::fprintf(f, "%-60.60s%s\n", text.c_str(), label);
    }
    FILE* f;
};

// The attribute lets the compiler check the arguments against the format string.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // Output beyond 511 characters is cut, not overrun; header() keeps only 60 columns anyway.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// PRNs with a truth orbit over the whole span.
std::vector<int> satellitesOf(const Simulator& s)
{
    // Filled in ascending PRN order, which becomes the satellite order of the SP3 and clock files.
    std::vector<int> prns;
    for (int prn = 1; prn <= 32; ++prn)
        if (s.satellite(prn, s.scenario().start).valid) prns.push_back(prn);
    return prns;
}

std::vector<double> sampleTimes(const Simulator& s, double interval, double margin)
{
    std::vector<double> t;
    // Rounds down to a multiple of interval, so the first sample lies at or before the margin:
    // start 1000, margin 900 and interval 30 give 100 / 30, floored to 3, hence 90. The interval
    // must be positive, because the loop below advances by it.
    const double t0 = std::floor((s.scenario().start - margin) / interval) * interval;
    // The 1e-9 keeps the last sample when repeated addition lands a hair above the end.
    for (double x = t0; x <= s.scenario().end() + margin + 1e-9; x += interval)
        t.push_back(x);
    return t;
}

} // namespace

void writeRinexObs(const Simulator& s, const std::string& path)
{
    const Scenario& sc = s.scenario();
    const auto& eps = s.epochs();
    // Checked before the file is opened, so an empty scenario does not truncate an existing file;
    // eps.front() below relies on it.
    if (eps.empty()) throw std::runtime_error("no epochs to write");
    File f(path);
    f.header("     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE");
    f.header("kerlon-sim          kerlon              20210428 000000 UTC", "PGM / RUN BY / DATE");
    f.header("SIMULATED SCENARIO, SEED " + std::to_string(sc.seed), "COMMENT");
    f.header("SIM1", "MARKER NAME");
    f.header("kerlon              kerlon", "OBSERVER / AGENCY");
    f.header("0                   KERLON SIMULATOR    1.0", "REC # / TYPE / VERS");
    f.header(
        "0                   " + (s.antenna() ? s.antenna()->name : std::string("NONE")), "ANT # / TYPE");
    // The header position is that of the first epoch, even if later epochs differ.
    const Vec3& p = eps.front().position;
    f.header(fmt("%14.4f%14.4f%14.4f", p[0], p[1], p[2]), "APPROX POSITION XYZ");
    f.header(fmt("%14.4f%14.4f%14.4f", 0.0, 0.0, 0.0), "ANTENNA: DELTA H/E/N");
    f.header("     1     1", "WAVELENGTH FACT L1/2");
    // The order of these types must match the order of the values printed per satellite below.
    f.header("     4    C1    P2    L1    L2", "# / TYPES OF OBSERV");
    f.header(fmt("%10.3f", sc.interval), "INTERVAL");
    const Calendar c0 = gpsToCalendar(sc.week, eps.front().tow);
    f.header(fmt("%6d%6d%6d%6d%6d%13.7f     GPS", c0.year, c0.month, c0.day, c0.hour, c0.minute, c0.second),
        "TIME OF FIRST OBS");
    f.header("", "END OF HEADER");
    for (const Epoch& ep : eps) {
        const Calendar c = gpsToCalendar(sc.week, ep.tow);
        std::fprintf(f.f, " %02d %2d %2d %2d %2d%11.7f  0%3d", c.year % 100, c.month, c.day, c.hour, c.minute,
            c.second, static_cast<int>(ep.sats.size()));
        for (size_t i = 0; i < ep.sats.size(); ++i) {
            // Twelve satellites fit on a line. The 32 blanks equal the width of the epoch fields
            // before the list, so satellite 13 stands right under satellite 1.
            if (i > 0 && i % 12 == 0) std::fprintf(f.f, "\n%32s", "");
            std::fprintf(f.f, "G%02d", ep.sats[i].prn);
        }
        std::fprintf(f.f, "\n");
        // Each value takes 14 columns plus one for the slip flag and one left blank, 16 in all, so
        // four types make a line of 64. A slip puts '1' behind the phase of its own frequency
        // only.
        for (const SatEpoch& o : ep.sats)
            std::fprintf(f.f, "%14.3f  %14.3f  %14.3f%c %14.3f%c \n", o.C1, o.P2, o.L1, o.slip1 ? '1' : ' ',
                o.L2, o.slip2 ? '1' : ' ');
    }
}

void writeSp3(const Simulator& s, const std::string& path, double interval, double margin)
{
    const Scenario& sc = s.scenario();
    const std::vector<int> prns = satellitesOf(s);
    const std::vector<double> times = sampleTimes(s, interval, margin);
    File f(path);
    const Calendar c0 = gpsToCalendar(sc.week, times.front());
    std::fprintf(f.f, "#cP%4d %2d %2d %2d %2d %11.8f %7d ORBIT IGS14 FIT  KRL\n", c0.year, c0.month, c0.day,
        c0.hour, c0.minute, c0.second, static_cast<int>(times.size()));
    // The header wants the day number and the day fraction as separate fields.
    const double mjd = gpsToMjd(sc.week, times.front());
    std::fprintf(f.f, "## %4d %15.8f %14.8f %5d %15.13f\n", sc.week, times.front(), interval,
        static_cast<int>(std::floor(mjd)), mjd - std::floor(mjd));
    // Five lines of 17 slots hold 85 entries; at most 32 are used and the rest print as 0. The
    // count is passed on each line, but only the first format consumes it, and printf ignores
    // surplus arguments.
    for (int line = 0; line < 5; ++line) {
        std::fprintf(f.f, line == 0 ? "+   %2d   " : "+        ", static_cast<int>(prns.size()));
        for (int k = 17 * line; k < 17 * line + 17; ++k)
            k < static_cast<int>(prns.size()) ? std::fprintf(f.f, "G%02d", prns[k])
                                              : std::fprintf(f.f, "  0");
        std::fprintf(f.f, "\n");
    }
    for (int line = 0; line < 5; ++line) {
        std::fprintf(f.f, "++       ");
        // One accuracy code per slot in the order of the satellite list above: 2 where a satellite
        // stands, 0 in the empty slots.
        for (int k = 17 * line; k < 17 * line + 17; ++k)
            std::fprintf(f.f, "%3d", k < static_cast<int>(prns.size()) ? 2 : 0);
        std::fprintf(f.f, "\n");
    }
    std::fprintf(f.f, "%%c G  cc GPS ccc cccc cccc cccc cccc ccccc ccccc ccccc ccccc\n");
    std::fprintf(f.f, "%%c cc cc ccc ccc cccc cccc cccc cccc ccccc ccccc ccccc ccccc\n");
    std::fprintf(f.f, "%%f  1.2500000  1.025000000  0.00000000000  0.000000000000000\n");
    std::fprintf(f.f, "%%f  0.0000000  0.000000000  0.00000000000  0.000000000000000\n");
    std::fprintf(f.f, "%%i    0    0    0    0      0      0      0      0         0\n");
    std::fprintf(f.f, "%%i    0    0    0    0      0      0      0      0         0\n");
    std::fprintf(f.f, "/* KERLON SIMULATOR TRUTH PHASE CENTRES AND CLOCKS\n");
    std::fprintf(f.f, "/* CLOCKS WITHOUT THE PERIODIC RELATIVISTIC TERM\n");
    std::fprintf(f.f, "/*\n/*\n");
    for (double t : times) {
        const Calendar c = gpsToCalendar(sc.week, t);
        std::fprintf(
            f.f, "*  %4d %2d %2d %2d %2d %11.8f\n", c.year, c.month, c.day, c.hour, c.minute, c.second);
        for (int prn : prns) {
            const SatTruth st = s.satellite(prn, t);
            // Truth clocks are in metres and include the relativistic term, which is removed
            // before conversion; 299.792458 m gives 1 microsecond.
            const double clk = (st.clock - st.relativity) / kC * 1e6; // microseconds
            std::fprintf(f.f, "PG%02d%14.6f%14.6f%14.6f%14.6f\n", prn, st.pos[0] / 1e3, st.pos[1] / 1e3,
                st.pos[2] / 1e3, clk);
        }
    }
    std::fprintf(f.f, "EOF\n");
}

void writeClock(const Simulator& s, const std::string& path, double interval, double margin)
{
    const Scenario& sc = s.scenario();
    const std::vector<int> prns = satellitesOf(s);
    const std::vector<double> times = sampleTimes(s, interval, margin);
    File f(path);
    f.header("     3.00           C                   G", "RINEX VERSION / TYPE");
    f.header("kerlon-sim          kerlon              20210428 000000 UTC", "PGM / RUN BY / DATE");
    f.header("TRUTH CLOCKS WITHOUT THE PERIODIC RELATIVISTIC TERM", "COMMENT");
    f.header("     1    AS", "# / TYPES OF DATA");
    f.header("KRL  kerlon simulator", "ANALYSIS CENTER");
    f.header(fmt("%6d", static_cast<int>(prns.size())), "# OF SOLN SATS");
    // Fifteen entries of four characters fill the 60 header columns exactly, so a longer line
    // would be cut by header(). Twenty satellites give lines of 15 and 5.
    for (size_t i = 0; i < prns.size(); i += 15) {
        std::string line;
        for (size_t k = i; k < prns.size() && k < i + 15; ++k)
            line += fmt("G%02d ", prns[k]);
        f.header(line, "PRN LIST");
    }
    f.header("", "END OF HEADER");
    for (double t : times) {
        const Calendar c = gpsToCalendar(sc.week, t);
        for (int prn : prns) {
            const SatTruth st = s.satellite(prn, t);
            // The 1 is the number of values that follow, here just the clock in seconds, whereas
            // the SP3 file has microseconds.
            std::fprintf(f.f, "AS G%02d  %4d %02d %02d %02d %02d%10.6f%3d   %19.12E\n", prn, c.year, c.month,
                c.day, c.hour, c.minute, c.second, 1, (st.clock - st.relativity) / kC);
        }
    }
}

void writeTruth(const Simulator& s, const std::string& path)
{
    File f(path);
    std::fprintf(
        f.f, "# kerlon simulator truth, seed %llu\n", static_cast<unsigned long long>(s.scenario().seed));
    std::fprintf(f.f, "# E tow time x y z tide_x tide_y tide_z clock_m zhd_m zwd_m nsat\n");
    std::fprintf(f.f,
        "# S prn iode N1 N2 stec_m windup_cycles el_deg az_deg range_m satclock_m antenna1_m antenna2_m\n");
    // The last field of an E line tells a reader how many S lines follow it.
    for (const Epoch& ep : s.epochs()) {
        std::fprintf(f.f, "E %.3f %.9f %.4f %.4f %.4f %.5f %.5f %.5f %.4f %.5f %.5f %d\n", ep.tow, ep.time,
            ep.position[0], ep.position[1], ep.position[2], ep.tide[0], ep.tide[1], ep.tide[2], ep.clock,
            ep.zhd, ep.zwd, static_cast<int>(ep.sats.size()));
        for (const SatEpoch& o : ep.sats)
            std::fprintf(f.f, "S %d %d %lld %lld %.5f %.5f %.4f %.4f %.4f %.4f %.5f %.5f\n", o.prn, o.iode,
                o.N1, o.N2, o.stec, o.windup, o.el, o.az, o.range, o.satClock, o.antenna[0], o.antenna[1]);
    }
}

// ---- TARVO stream -------------------------------------------------------------

std::vector<std::vector<uint8_t>> tarvoMessages(const _tarvo_data& d, int messageNumber, bool combined)
{
    std::vector<std::vector<uint8_t>> out;
    const int epoch = static_cast<int>(d.epoch), interval = static_cast<int>(d.interval),
              iod = static_cast<int>(d.iod);
    auto start = [&](int subtype) { return tarvo::header(messageNumber, subtype, epoch, interval, iod); };
    const int n = d.ssr.count;
    const auto& sats = d.ssr.items;
    // Shared by the separate and the combined orbit message so both keep one field layout, 76 bits
    // per satellite.
    auto putOrbit = [&](BitWriter& w, const tarvo_ssr_t& s) {
        w.put(s.prn, 6);
        w.put(s.iode, 8);
        w.putScaled(s.radial, 0.0001, 22);
        w.putScaled(s.along, 0.0004, 20);
        w.putScaled(s.cross, 0.0004, 20);
    };
    // The combined form carries only c0 of the clock; c1 and c2 go out in the separate clock
    // message alone.
    if (combined) {
        BitWriter w = start(2);
        for (int i = 0; i < n; ++i) {
            putOrbit(w, sats[i]);
            w.put(sats[i].iodc, 10);
            w.putScaled(sats[i].c0, 0.0001, 22);
        }
        out.push_back(w.bytes());
    } else {
        // Both messages are filled in one loop, so they list the satellites in the same order.
        BitWriter w0 = start(0), w1 = start(1);
        for (int i = 0; i < n; ++i) {
            putOrbit(w0, sats[i]);
            w1.put(sats[i].prn, 6);
            w1.put(sats[i].iodc, 10);
            w1.putScaled(sats[i].c0, 0.0001, 22);
            w1.putScaled(sats[i].c1, 0.000001, 21);
            w1.putScaled(sats[i].c2, 0.00000002, 27);
        }
        out.push_back(w0.bytes());
        out.push_back(w1.bytes());
    }
    BitWriter w3 = start(3);
    for (int i = 0; i < n; ++i) {
        w3.put(sats[i].prn, 6);
        // Two bits hold 0 to 3, so nsig must not exceed 3 or the count would disagree with the
        // signals written after it.
        w3.put(sats[i].nsig, 2);
        for (int k = 0; k < sats[i].nsig; ++k) {
            w3.put(sats[i].sig[k].signal_id, 6);
            w3.putScaled(sats[i].sig[k].code_bias, 0.01, 14);
            w3.putScaled(sats[i].sig[k].phase_bias, 0.01, 16);
        }
    }
    out.push_back(w3.bytes());
    // Slant ionosphere: as many satellites per message as fit in 1023 bytes.
    for (int i = 0; i < n;) {
        BitWriter w = start(4);
        // A satellite costs 12 bits for its two fields plus 22 per grid point. With 32 points that
        // is 716 bits, so at most 11 such satellites fit in the 8184 bits. The outer loop advances
        // only because a single satellite fits behind a fresh header.
        while (i < n && w.bits() + 12 + 22LL * sats[i].ngrid <= 1023LL * 8) {
            w.put(sats[i].prn, 6);
            w.put(sats[i].ngrid, 6);
            for (int g = 0; g < sats[i].ngrid; ++g) {
                w.put(sats[i].grid[g].grid_id, 6);
                // Metres become TECU and then counts of 0.01 TECU: 12.34 TECU is stored as 1234,
                // and 16 bits reach 655.35 TECU.
                w.put(static_cast<uint64_t>(std::llround(sats[i].grid[g].stec / kMetresPerTecu / 0.01)), 16);
            }
            ++i;
        }
        out.push_back(w.bytes());
    }
    BitWriter w5 = start(5);
    // All 32 entries are sent; the identifier on the wire is the array index plus one.
    for (int g = 0; g < 32; ++g) {
        w5.put(g + 1, 6);
        w5.putScaled(d.trop[g].zhd, 0.001, 16);
        w5.putScaled(d.trop[g].zwd, 0.001, 14);
    }
    out.push_back(w5.bytes());
    const tarvo_integrity_t& in = d.integrity;
    BitWriter w6 = start(6);
    // The counts nsats and nnets are not written themselves; only the masks precede the blocks
    // below.
    w6.put(in.satMask, 64);
    w6.put(in.netMask, 7);
    w6.put(in.flag, 1);
    for (int i = 0; i < in.nsats; ++i) {
        // Indicators and biases are stored in steps of 0.001, so 0.05 becomes 50 and 8 bits end at
        // 0.255.
        w6.put(static_cast<uint64_t>(std::llround(in.ura[i].ura_quality_indicator / 0.001)), 8);
        w6.put(static_cast<uint64_t>(std::llround(in.ura[i].ura_bias / 0.001)), 8);
    }
    // The network is the outer loop: all satellites of the first network come before those of the
    // second.
    for (int k = 0; k < in.nnets; ++k)
        for (int i = 0; i < in.nsats; ++i) {
            w6.put(static_cast<uint64_t>(std::llround(in.iono[k][i].iono_quality_indicator / 0.001)), 9);
            w6.put(static_cast<uint64_t>(std::llround(in.iono[k][i].iono_bias / 0.001)), 9);
        }
    for (int k = 0; k < in.nnets; ++k) {
        // Seven bits end at 0.127 in the same 0.001 steps.
        w6.put(static_cast<uint64_t>(std::llround(in.trop[k].trop_quality_indicator / 0.001)), 7);
        w6.put(static_cast<uint64_t>(std::llround(in.trop[k].trop_bias / 0.001)), 7);
    }
    out.push_back(w6.bytes());
    return out;
}

std::vector<uint8_t> tarvoStream(const Simulator& s, bool combined)
{
    std::vector<uint8_t> bytes;
    for (int t : s.correctionEpochs()) {
        const std::unique_ptr<_tarvo_data> d = s.corrections(t);
        // The message order of an epoch is kept in the stream, and the corrections live only until
        // that epoch is framed.
        for (const auto& m : tarvoMessages(*d, s.scenario().tarvoMessage, combined)) {
            const std::vector<uint8_t> frame = rtcm3Frame(m);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
    }
    return bytes;
}

} // namespace kerlon::test::sim
