/*
 * Builds the JSON text of the telemetry messages from small string helpers and leaves it in
 * payload. Each method writes the object's topic into the text, so topic must be set before the
 * call. Messages of fixed shape go through object() and store(), which takes the text whole or
 * empties the payload. The satellite, correction and status messages hold lists of varying length;
 * they are joined from parts that cut() bounds one by one, so their total may exceed kMaxText.
 */
#include "app/mqttclient/pntmessage.h"

#include "gnss/frames.h"

#include <cmath>
#include <cstdio>

namespace {

// Counted in bytes, without a terminating zero.
constexpr size_t kMaxText = 2047; // longest text of one formatting buffer

// One number in a printf format, or null when it is not finite.
std::string num(const char* format, double v)
{
    // JSON has no notation for NaN or infinity; printing them would make the whole message
    // unreadable to a parser.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// A bool passed here converts to 0 or 1, which payloadFromRModeData() relies on for its flags.
std::string integer(long v) { return std::to_string(v); }

// Epochs travel as unsigned 32-bit values and print as signed ones (none = -1).
std::string epochText(unsigned v) { return std::to_string(static_cast<int32_t>(v)); }

// Reads exactly three values. Each is checked alone, so a NaN in the middle gives "[1,null,3]".
std::string triple(const char* format, const double* v)
{
    return "[" + num(format, v[0]) + "," + num(format, v[1]) + "," + num(format, v[2]) + "]";
}

// A member line: indent tabs, the quoted key, a colon and the value.
std::string member(const char* key, const std::string& value, int tabs = 1)
{
    // The value is inserted as it stands: text has to pass through jsonQuoted() first, while
    // numbers and arrays go in directly. Key "pid" with value "42" gives a tab and "pid":42.
    return std::string(static_cast<size_t>(tabs), '\t') + "\"" + key + "\":" + value;
}

// An object of member lines: "{", the lines separated by ",\n", then "\n}".
std::string object(std::initializer_list<std::string> lines, int tabs = 0)
{
    // tabs indents the braces alone; the lines bring their own indentation from member(). Nested
    // objects therefore use 2 here and 3 there.
    std::string out = std::string(static_cast<size_t>(tabs), '\t') + "{\n";
    bool first = true;
    for (const std::string& l : lines) {
        if (!first) out += ",\n";
        out += l;
        first = false;
    }
    return out + "\n" + std::string(static_cast<size_t>(tabs), '\t') + "}";
}

// Keeps the first kMaxText bytes of a longer part, where store() would refuse the text altogether.
std::string cut(std::string s)
{
    if (s.size() > kMaxText) s.resize(kMaxText);
    return s;
}

// Null marks an unknown quality and makes payloadFromSolution() refuse it. The texts are literals,
// so nobody frees them.
const char* qualityText(int quality)
{
    switch (quality) {
    case 0: return "Fix not available or invalid";
    case 1: return "SPP: Single point";
    case 2: return "SDP corrected";
    case 3: return "PPP-RTK(TARVO) Floating";
    case 4: return "PPP-RTK(TARVO) Fixed PAR";
    case 5: return "PPP-RTK(TARVO) Fixed FAR";
    case 255: return "R-Mode";
    default: return nullptr;
    }
}

// Fixed ENU reference when no solution is known, ECEF metres.
constexpr double kDefaultReference[3] = {-3037910.0, 4047890.0, 3868780.0};

} // namespace

std::string jsonQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            // An escape takes 6 characters and the terminator, 7 of the 8 bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            // Bytes from 0x80 up pass unchanged, so UTF-8 text keeps its encoding.
            out += ch;
        }
    }
    return out + "\"";
}

// Stores a single-template text; an over-long one empties the payload.
static bool store(std::string& payload, std::string text)
{
    // A text of 2047 bytes is stored, one of 2048 is refused. Clearing the payload keeps the
    // previous message from being sent again in its place.
    if (text.size() > kMaxText) {
        payload.clear();
        return false;
    }
    payload = std::move(text);
    return true;
}

bool PNTMessage::payloadFromSolution(int quality, const double* xyz, const double* lla,
    unsigned epoch, unsigned epochSSR, const std::string& id)
{
    // Looked up first: an unknown quality returns false with the payload untouched, unlike an
    // over-long text, which empties it.
    const char* q = qualityText(quality);
    if (!q) return false;
    return store(payload,
        object({member("topic", jsonQuoted(topic)), member("id", jsonQuoted(id)),
            member("quality", integer(quality)), member("qualityString", jsonQuoted(q)),
            member("xyz", triple("%.15g", xyz)), member("lla", triple("%.15g", lla)),
            member("epoch", epochText(epoch)), member("epochSSR", epochText(epochSSR))}));
}

bool PNTMessage::payloadForAdvertise(int pid, bool isClient, const std::string& id,
    const unsigned char* mac, const std::string& startTime, const std::string& gpsPort)
{
    // Declared at function level because mac may point to it until the text is formatted. An
    // address given by the caller takes precedence over the look-up.
    unsigned char own[6] = {0, 0, 0, 0, 0, 0};
    if (!mac && getFirstMACAddress(own)) mac = own;
    // Six pairs of digits and five colons make 17 characters, 18 with the terminator. It stays
    // empty when no address is known, and systemid is then "".
    char systemId[19] = "";
    if (mac)
        std::snprintf(systemId, sizeof systemId, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1],
            mac[2], mac[3], mac[4], mac[5]);
    return store(payload,
        object({member("topic", jsonQuoted(topic)), member("id", jsonQuoted(id)),
            member("systemid", jsonQuoted(systemId)),
            member("role", jsonQuoted(isClient ? "client" : "manager")),
            member("pid", integer(pid)), member("starttime", jsonQuoted(startTime)),
            member("gpsport", jsonQuoted(gpsPort))}));
}

// A coordinate that is not finite appears as null in the position, and the message is still built.
bool PNTMessage::payloadFromRModeData(double latitude, double longitude, bool tstatus,
    bool gstatus, bool jamming, bool spoofing, const std::string& utc, const std::string& id)
{
    return store(payload,
        object({member("topic", jsonQuoted(topic)), member("id", jsonQuoted(id)),
            member("position", "[" + num("%.15g", latitude) + "," + num("%.15g", longitude) + "]"),
            member("tstatus", integer(tstatus)), member("gstatus", integer(gstatus)),
            member("jamming", integer(jamming)), member("spoofing", integer(spoofing)),
            member("utc", jsonQuoted(utc))}));
}

bool PNTMessage::payloadForGoodbye(const std::string& id)
{
    return store(payload, object({member("topic", jsonQuoted(topic)), member("id", jsonQuoted(id))}));
}

// member() puts no space after the colon, so the values bring their own: "target": 5.
bool PNTMessage::payloadForCommand(const std::string& command, int target,
    const std::string& arguments, const std::string& id)
{
    return store(payload,
        object({member("topic", jsonQuoted(topic)), member("id", jsonQuoted(id)),
            member("target", " " + integer(target)), member("command", " " + jsonQuoted(command)),
            member("arguments", " " + jsonQuoted(arguments))}));
}

// epoch must not be null. Satellites without a position are left out, and nobservations counts
// those written, not those in the list.
bool PNTMessage::payloadFromSVData(const _gps_data* epoch, const double* reference,
    const std::string& id)
{
    // A null reference selects the fixed point, so the ENU values exist even before the first
    // solution.
    const double* ref = reference ? reference : kDefaultReference;
    std::string list;
    int written = 0;
    const gnss_svnav_list& sv = epoch->svnav;
    // Limited to 0..MAXSVNAV before it is used as an index bound, so a bad count cannot lead
    // outside the array.
    const int count = sv.count < 0 ? 0 : (sv.count > MAXSVNAV ? MAXSVNAV : sv.count);
    for (int i = 0; i < count; ++i) {
        const gnss_svnav_t& s = sv.data[i];
        if (std::isnan(s.z) || std::isnan(s.x) || std::isnan(s.y)) continue;
        const double xyz[3] = {s.x, s.y, s.z};
        double enu[3];
        xyz2enu(xyz, ref, enu);
        double cnr[2] = {0, 0};
        // Looks through all MAXOBS slots for the first one with the same sat. Without a match both
        // signal strengths stay 0.
        for (int k = 0; k < MAXOBS; ++k) {
            const gnss_obs_t& o = epoch->obs.data[k];
            if (o.sat != s.sat) continue;
            // NaN is reported as 0 here, before num() could turn it into null.
            cnr[0] = std::isnan(o.sig[0].cn0) ? 0 : o.sig[0].cn0;
            cnr[1] = std::isnan(o.sig[1].cn0) ? 0 : o.sig[1].cn0;
            break;
        }
        // Tests written and not i: if the first satellites are skipped, the list must not begin
        // with a comma.
        if (written > 0) list += ",\n";
        // The internal index counts from 0 and the output from 1, so sat 0 prints as 1 and sat 4
        // as 5; a negative index prints as -1.
        list += cut(object({member("prn", integer(s.sat < 0 ? -1 : s.sat + 1), 3),
                               member("xyz", triple("%lf", xyz), 3),
                               member("enu", triple("%lf", enu), 3),
                               member("cnr", "[" + num("%lf", cnr[0]) + "," + num("%lf", cnr[1]) + "]", 3)},
            2));
        ++written;
    }
    const std::string gpstime =
        "{\"week\":" + integer(epoch->week) + ", \"second\":" + num("%lf", epoch->tow) + "}";
    // Put together after the loop because it contains the final count, although it comes first in
    // the message.
    std::string head = cut("{\n" + member("topic", jsonQuoted(topic)) + ",\n"
        + member("id", jsonQuoted(id)) + ",\n" + member("gpstime", gpstime) + ",\n"
        + member("nobservations", integer(written)) + ",\n");
    payload = head + "\t\"observations\":[\n" + list + "\n\t]\n}";
    return true;
}

// corrections must not be null. The result is true in every case, also when no messages or
// satellites are present and the arrays are empty.
bool PNTMessage::payloadFromSSRData(const _tarvo_data* corrections, const std::string& mountpoint,
    const std::string& id)
{
    std::string out = cut("{\n" + member("topic", jsonQuoted(topic)) + ",\n"
        + member("id", jsonQuoted(id)) + ",\n" + member("mountpoint", jsonQuoted(mountpoint)) + ",\n"
        + member("epoch", epochText(corrections->epoch)) + ",\n"
        + member("interval", epochText(corrections->interval)) + ",\n" + "\t\"messages\":[");
    bool first = true;
    // Bit k stands for message k + 1: a received value of 0x05 gives "SMT 1","SMT 3". Bits above 8
    // are ignored.
    for (unsigned k = 0; k <= 8; ++k) {
        if (!(corrections->received & (1u << k))) continue;
        if (!first) out += ",";
        out += "\"SMT " + std::to_string(k + 1) + "\"";
        first = false;
    }
    out += "],\n";
    std::string prns = "\t\"prn\":[";
    const int n = corrections->ssr.count < 0
        ? 0
        : (corrections->ssr.count > TARVO_MAXSAT ? TARVO_MAXSAT : corrections->ssr.count);
    for (int i = 0; i < n; ++i) {
        // No entry is skipped in this loop, so the index is enough to place the separators.
        if (i > 0) prns += ", ";
        prns += integer(corrections->ssr.items[i].prn);
    }
    // Bounds the satellite list on its own, apart from the head and the message list.
    out += cut(prns + "],\n");
    out += "\t\"integrity\": " + integer(corrections->integrity.flag ? 1 : 0) + "\n}";
    payload = out;
    return true;
}

bool PNTMessage::payloadFromStatus(const _device_status* status, const std::string& id)
{
    // Shared by the gps and ntrip members. The quotes are part of the literals, as these fixed
    // words need no escaping.
    auto device = [](bool active, long rate) {
        return std::string("{\"status\":") + (active ? "\"active\"" : "\"inactive\"")
            + ", \"datarate\":" + integer(rate) + "}";
    };
    std::string out = cut("{\n" + member("topic", jsonQuoted(topic)) + ",\n"
        + member("id", jsonQuoted(id)) + ",\n" + member("gps", device(status->gps, status->gpsDataRate))
        + ",\n" + member("ntrip", device(status->ntrip, status->ntripDataRate)) + ",\n"
        + member("internet", status->internet ? "\"connected\"" : "\"disconnected\"") + ",\n"
        + "\t\"network\":[\n");
    for (size_t i = 0; i < status->network.size(); ++i) {
        const _network_interface& nif = status->network[i];
        out += cut(object({member("ifname", jsonQuoted(nif.ifname), 3),
                              member("state", jsonQuoted(nif.state), 3),
                              member("carrier", jsonQuoted(nif.carrier), 3)},
            2));
        // The last interface gets a line break without a comma. With no interfaces the loop does
        // not run and the array closes empty.
        out += i + 1 < status->network.size() ? ",\n" : "\n";
    }
    payload = out + "\t]\n}";
    return true;
}
