/*
 * Turns scenario text into a Scenario value. The parser splits a line into tokens, finds the
 * lower-cased first token in a table of lambdas, and lets that lambda check and store the values
 * over the defaults. Small converters throw on a malformed token, and the line loop rethrows with
 * the line number in front. Checks that involve several keys or the allowed ranges wait until the
 * last line is read, so they do not depend on the order of the keys. Loading from a file passes
 * the file's directory on, so that relative names are looked up beside the scenario.
 */
#include "support/simulator/scenario.h"

#include "support/simulator/physics.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kerlon::test::sim {

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// std::stod stops at the first character it cannot use, so the count of used characters is
// compared with the token length: "12m" uses 2 of 3 and is refused. A failed conversion sets the
// count to 0, which no non-empty token matches.
double number(const std::string& tok)
{
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(tok, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stod also reads "nan" and "inf". A NaN would slip through the range checks at the end of
    // parse, where each comparison with it is false, so it has to stop here.
    if (used != tok.size() || !std::isfinite(v)) throw std::invalid_argument("not a number: '" + tok + "'");
    return v;
}

bool onOff(const std::string& tok)
{
    const std::string t = lower(tok);
    if (t == "on" || t == "yes" || t == "true" || t == "1") return true;
    if (t == "off" || t == "no" || t == "false" || t == "0") return false;
    throw std::invalid_argument("expected on or off: '" + tok + "'");
}

int prnOf(const std::string& tok, bool allowZero)
{
    std::string t = tok;
    if (!t.empty() && (t[0] == 'G' || t[0] == 'g')) t = t.substr(1);
    const double v = number(t);
    if (v != static_cast<int>(v) || v < (allowZero ? 0 : 1) || v > 32)
        throw std::invalid_argument("bad PRN: '" + tok + "'");
    return static_cast<int>(v);
}

} // namespace

Scenario Scenario::parse(const std::string& text, const std::string& baseDir)
{
    Scenario s;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Tokens of the current line, refilled by the loop below. The lambdas capture it by reference,
    // so the table is built once and still sees each new line.
    std::vector<std::string> a;
    // n counts the values without the key itself, hence n + 1 tokens. It must run before a lambda
    // indexes a[1] directly.
    auto need = [&](size_t n) {
        if (a.size() != n + 1)
            throw std::invalid_argument("'" + a[0] + "' takes " + std::to_string(n) + " value(s)");
    };
    auto num = [&](size_t i) { return number(a.at(i)); };
    const std::map<std::string, std::function<void()>> keys = {
        { "mode",
            [&] {
                need(1);
                const std::string m = lower(a[1]);
                if (m == "physics")
                    s.mode = Mode::Physics;
                else if (m == "conventions")
                    s.mode = Mode::Conventions;
                else
                    throw std::invalid_argument("mode is physics or conventions");
            } },
        { "start",
            [&] {
                need(2);
                Calendar c {};
                char d1, d2, c1, c2;
                // Date and time arrive as two tokens and are joined again for one formatted read.
                // The char variables swallow the separators, so the 04 in 2021-04-28 is not read
                // as a negative number.
                std::istringstream ds(a[1] + " " + a[2]);
                if (!(ds >> c.year >> d1 >> c.month >> d2 >> c.day >> c.hour >> c1 >> c.minute >> c2
                        >> c.second)
                    || d1 != '-' || d2 != '-' || c1 != ':' || c2 != ':')
                    throw std::invalid_argument("start is YYYY-MM-DD hh:mm:ss");
                // The week stays at its default, as no key sets it: 2021-04-28 19:00:00 becomes
                // second 327600 of that week.
                s.start = calendarToTow(s.week, c);
            } },
        { "start_tow", [&] { need(1), s.start = num(1); } },
        { "duration", [&] { need(1), s.duration = num(1); } },
        { "interval", [&] { need(1), s.interval = num(1); } },
        { "seed",
            [&] {
                need(1);
                s.seed = std::stoull(a[1]);
            } },
        { "site",
            [&] {
                need(3);
                // The site and track keys share latitude, longitude and height and both set this
                // flag, so the later of the two in the file decides.
                s.kinematic = false;
                s.lat = num(1), s.lon = num(2), s.height = num(3);
            } },
        { "track",
            [&] {
                need(5);
                s.kinematic = true;
                s.lat = num(1), s.lon = num(2), s.height = num(3), s.trackRadius = num(4),
                s.trackSpeed = num(5);
            } },
        { "tide", [&] { need(1), s.tide = onOff(a[1]); } },
        { "antenna",
            [&] {
                if (a.size() < 2) throw std::invalid_argument("antenna takes a name");
                // Splitting into tokens loses the run of blanks between antenna and radome. The
                // name is rebuilt with single blanks, "TRM29659.00 NONE", and cleared first so
                // that a repeated key replaces the name instead of extending it.
                s.antenna.clear();
                for (size_t i = 1; i < a.size(); ++i)
                    s.antenna += (i > 1 ? " " : "") + a[i];
            } },
        { "antex",
            [&] {
                need(1);
                // An absolute path, or any path when no base directory is given, is kept as
                // written. front() is valid because stream extraction yields no empty tokens.
                s.antexPath = (a[1].front() == '/' || baseDir.empty()) ? a[1] : baseDir + "/" + a[1];
            } },
        { "mask", [&] { need(1), s.mask = num(1); } },
        { "clock",
            [&] {
                need(1);
                const std::string m = lower(a[1]);
                if (m != "steered" && m != "drifting")
                    throw std::invalid_argument("clock is steered or drifting");
                s.driftingClock = m == "drifting";
            } },
        { "clock_drift", [&] { need(1), s.clockDrift = num(1); } },
        { "clock_reset_phase",
            [&] {
                need(1);
                const std::string m = lower(a[1]);
                if (m != "jumps" && m != "continuous")
                    throw std::invalid_argument("clock_reset_phase is jumps or continuous");
                s.phaseContinuousAtReset = m == "continuous";
            } },
        { "rcv_dcb", [&] { need(1), s.rcvDcb = num(1); } },
        { "rcv_phase_bias", [&] { need(2), s.rcvPhaseBias[0] = num(1), s.rcvPhaseBias[1] = num(2); } },
        { "noise", [&] { need(1), s.noise = onOff(a[1]); } },
        { "code_sigma", [&] { need(1), s.codeSigma = num(1); } },
        { "phase_sigma", [&] { need(1), s.phaseSigma = num(1); } },
        { "orbit_error", [&] { need(1), s.orbitError = num(1); } },
        { "clock_error", [&] { need(1), s.clockError = num(1); } },
        { "phase_bias", [&] { need(1), s.phaseBias = num(1); } },
        { "vtec", [&] { need(1), s.vtec = num(1); } },
        { "zwd", [&] { need(1), s.zwd = num(1); } },
        { "slip",
            [&] {
                if (a.size() != 3 && a.size() != 4)
                    throw std::invalid_argument("slip takes PRN, time [L1|L2|both]");
                // PRN 0: every satellite; -PRN: every satellite but that one.
                const bool allBut = !a[1].empty() && a[1][0] == '-';
                // The minus sign is cut off before prnOf, which refuses negative values. Zero is
                // not allowed after it, since minus zero would turn into the case of every
                // satellite.
                const int slipPrn = allBut ? -prnOf(a[1].substr(1), false) : prnOf(a[1], true);
                // The frequency is a bit mask, and 3 (1 + 2) stands for both carriers when no band
                // is given. Below, 0 marks a word that is not recognised.
                Slip sl { slipPrn, num(2), 3 };
                if (a.size() == 4) {
                    const std::string f = lower(a[3]);
                    sl.freq = f == "l1" ? 1 : f == "l2" ? 2 : f == "both" ? 3 : 0;
                    if (!sl.freq) throw std::invalid_argument("slip frequency is L1, L2 or both");
                }
                s.slips.push_back(sl);
            } },
        { "gap",
            [&] {
                need(3);
                s.gaps.push_back({ prnOf(a[1], true), num(2), num(3) });
            } },
        { "corrections", [&] { need(1), s.correctionInterval = num(1); } },
        { "first_position",
            [&] { need(2), s.firstPositionOffset[0] = num(1), s.firstPositionOffset[1] = num(2); } },
        { "correction_noise", [&] { need(1), s.correctionNoise = num(1); } },
        { "quantise", [&] { need(1), s.quantise = onOff(a[1]); } },
        { "tarvo_message",
            [&] {
                need(1);
                s.tarvoMessage = static_cast<int>(num(1));
                if (s.tarvoMessage != 4055 && s.tarvoMessage != 4060)
                    throw std::invalid_argument("tarvo_message is 4055 or 4060");
            } },
        { "nav",
            [&] {
                need(1);
                s.navPath = (a[1].front() == '/' || baseDir.empty()) ? a[1] : baseDir + "/" + a[1];
            } },
    };
    while (std::getline(in, line)) {
        ++lineNo;
        const size_t hash = line.find('#');
        // The cut comes before the split, so a '#' inside a value ends the line as well. Lines
        // left without tokens are skipped but still counted, which keeps reported line numbers
        // equal to those of the file.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ls(line);
        a.clear();
        for (std::string tok; ls >> tok;)
            a.push_back(tok);
        if (a.empty()) continue;
        const auto it = keys.find(lower(a[0]));
        try {
            if (it == keys.end()) throw std::invalid_argument("unknown entry '" + a[0] + "'");
            it->second();
        } catch (const std::exception& e) {
            throw std::runtime_error("scenario line " + std::to_string(lineNo) + ": " + e.what());
        }
    }
    // The span of the bundled broadcast file: 2021-04-28 18:00 to 24:00.
    const double lo = 324000.0, hi = 345600.0;
    auto fail = [](const std::string& m) { throw std::runtime_error("scenario: " + m); };
    // The limits are 3 * 86400 + 18 * 3600 = 324000 and 4 * 86400 = 345600. The end itself may
    // touch the upper limit, so a start at 327600 allows a duration of up to 18000 s.
    if (s.start < lo || s.end() > hi) fail("the span must lie within 2021-04-28 18:00 to 24:00 GPS time");
    if (s.duration <= 0 || s.interval <= 0 || s.correctionInterval <= 0)
        fail("duration and intervals must be positive");
    if (s.lat < 33 || s.lat > 39 || s.lon < 124 || s.lon > 132)
        fail("the receiver must lie inside the service area");
    if (s.mask < 0 || s.mask >= 90) fail("mask must lie in [0, 90)");
    if (!s.antenna.empty() && s.antexPath.empty()) fail("an antenna needs an antex file");
    return s;
}

Scenario Scenario::load(const std::string& path)
{
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot read scenario " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    const size_t slash = path.find_last_of('/');
    // "dir/a.txt" gives the base "dir"; a bare file name gives ".", the current directory.
    return parse(ss.str(), slash == std::string::npos ? "." : path.substr(0, slash));
}

} // namespace kerlon::test::sim
