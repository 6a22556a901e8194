/*
 * Keeps the record a receiver driver fills consistent from one log to the next. Completed GSV sets
 * go into a satellite list searched by zero-based index, while EpochPairing notes which
 * observations still wait for positions of their week and tow. Its hold() runs before a log is
 * decoded and handOver() after it, so the copy made in between outlives the changes to the live
 * record. InterleavedSentence collects text byte by byte after start(), and add() returns bytes
 * that cannot be a sentence to a stack that the frame hunt empties first.
 */
#include "drivers/novatel/receiverrecord.h"

#include "quorra/utils.h"

#include <cstring>
#include <iostream>
#include <string>

void echoCommand(const std::string& command)
{
    size_t n = command.size();
    // Drops every trailing CR and LF, so a command made of line ends alone prints just the prompt.
    while (n > 0 && (command[n - 1] == '\r' || command[n - 1] == '\n'))
        --n;
    std::cout << "> " << text::printable(command.data(), n) << std::endl;
}

void clearReceiverRecord(_gps_data& d)
{
    // Zero is a real satellite index (PRN 1 is stored as 0), so the -1 marks must follow the zero
    // fill.
    std::memset(&d, 0, sizeof(d));
    for (auto& o : d.obs.data) {
        o.sat = o.prn = -1;
        for (auto& s : o.sig)
            s.P = s.L = s.cn0 = GNSS_NAN;
    }
    d.obs.count = 0;
    d.obs.tow = -1.0;
    for (auto& s : d.svnav.data) {
        s.prn = s.sat = -1;
        s.x = s.y = s.z = s.clk = s.az = s.el = s.iono = s.trop = GNSS_NAN;
    }
    d.svnav.count = 0;
    // Below any real time of week, so the first completed GSV set at tow 0 or later restarts the
    // list and stamps its time.
    d.svnav.tow = -1.0;
    for (auto& e : d.eph)
        e.PRN = e.sat = -1;
    d.neph = 0;
    d.posValid = false;
}

void restartSatelliteList(gnss_svnav_list& list, int week, double tow)
{
    for (auto& s : list.data)
        s.prn = s.sat = -1;
    list.count = 0;
    list.week = week;
    list.tow = tow;
}

GsvUpdate mergeGsvCallback(gnss_svnav_list& list, MicaNMEA::msg_t kind, const void* record, int week, double tow)
{
    GsvUpdate u;
    if (kind != MicaNMEA::MSG_GSV || !record) return u;
    const auto* gsv = static_cast<const MicaNMEA::gsv_t*>(record);
    if (gsv->messageNumber != gsv->totalMessages || static_cast<int>(gsv->satellites.size()) != gsv->satellitesInView)
        return u;
    // Strictly later: a further set with the same tow adds to the list instead of emptying it.
    if (tow > list.tow) {
        restartSatelliteList(list, week, tow);
        u.restarted = true;
    }
    mergeGsvSatellites(list, *gsv);
    u.merged = true;
    return u;
}

void EpochPairing::observations(int week, double tow)
{
    m_obsWeek = week;
    m_obsTow = tow;
    ++m_observed;
    m_pending = !(m_posWeek == week && m_posTow == tow);
}

void EpochPairing::positions(int week, double tow)
{
    m_posWeek = week;
    m_posTow = tow;
    if (m_obsWeek == week && m_obsTow == tow) m_pending = false;
}

bool EpochPairing::hold(const _gps_data& d, int week, double tow)
{
    if (!m_pending || (week == m_obsWeek && tow == m_obsTow)) return false;
    if (!m_held) m_held = std::make_unique<_gps_data>();
    *m_held = d;
    // Kept apart from m_obsWeek and m_obsTow, which observations() overwrites before handOver()
    // when the coming log is a RANGE.
    m_heldWeek = m_obsWeek;
    m_heldTow = m_obsTow;
    return true;
}

bool EpochPairing::handOver(bool decoded, double tow, const char* driver, const std::function<void(_gps_data&)>& call)
{
    if (!decoded) return false;
    // (A RANGE log of the next epoch is waiting in turn.)
    if (m_obsWeek == m_heldWeek && m_obsTow == m_heldTow) m_pending = false;
    if (m_line.count(m_observed))
        std::cout << driver << ":: observation epoch " << m_heldTow << " handed over without satellite positions: a log of "
                  << tow << " came before the SATXYZ2 of its time; its satellites from the broadcast ephemerides ("
                  << m_line.total() << " so far)" << std::endl;
    // Dereferenced without a check: handOver() may follow only a hold() that returned true.
    _gps_data& e = *m_held;
    e.week = e.obs.week = m_heldWeek;
    e.tow = e.obs.tow = m_heldTow;
    restartSatelliteList(e.svnav, m_heldWeek, m_heldTow);
    call(e);
    return true;
}

void InterleavedSentence::push(unsigned char byte)
{
    if (m_waiting < static_cast<int>(sizeof(m_stack))) m_stack[m_waiting++] = byte;
}

void InterleavedSentence::start()
{
    m_text[0] = '$';
    m_length = 1;
}

void InterleavedSentence::giveBack(unsigned char byte)
{
    // Pushed in reverse, so that the oldest comes out first; the '$' was
    // hunted already.
    push(byte);
    // With "$GP" ended by 0xAA the pushes are 0xAA, P, G, and next() then yields G, P, 0xAA.
    for (int i = m_length - 1; i >= 1; --i)
        push(static_cast<unsigned char>(m_text[i]));
    m_length = 0;
}

int InterleavedSentence::add(MicaNMEA& nmea, bool& inSentence, unsigned char byte)
{
    const bool afterCr = m_text[m_length - 1] == '\r';
    if (byte == '\n' && m_length >= 3) {
        // Complete: the parser takes the whole sentence at once.
        m_text[m_length++] = '\n';
        const int r = nmea.process(m_text, static_cast<unsigned short>(m_length));
        m_length = 0;
        inSentence = false;
        if (r == 2) return nmea.m_lastKind == MicaNMEA::MSG_GSV ? GNSS_MSG_NMEA : GNSS_MSG_NONE;
        if (r == -1 && !nmea.m_unknownKind) return GNSS_MSG_ERROR;
        return GNSS_MSG_NONE;
    }
    const bool printable = byte >= 0x20 && byte <= 0x7E;
    // After a CR only a line feed is accepted. The length stops at MAX_LENGTH, which leaves room
    // in m_text for that line feed.
    if ((printable || byte == '\r') && !afterCr && m_length < MAX_LENGTH) {
        m_text[m_length++] = static_cast<char>(byte);
        return GNSS_MSG_NONE;
    }
    // Not a sentence: a binary byte, a line end out of place or too long a text.
    inSentence = false;
    giveBack(byte);
    return GNSS_MSG_NONE;
}

bool storeGsvSatellite(gnss_svnav_list& list, int prn, double azimuth, double elevation)
{
    if (prn < 1 || prn > MAXSAT) return false; // PRN 0, or an SBAS or other satellite above 32
    gnss_svnav_t* s = nullptr;
    for (int k = 0; k < list.count; ++k)
        if (list.data[k].sat == prn - 1) s = &list.data[k];
    if (!s) {
        // A new PRN is dropped once 31 are listed, yet the result is true: false is kept for PRNs
        // out of range.
        if (list.count > 30) return true; // a GSV set fills at most 31 entries
        s = &list.next();
        s->prn = prn;
        s->sat = prn - 1;
    }
    s->az = azimuth;
    s->el = elevation;
    return true;
}

void mergeGsvSatellites(gnss_svnav_list& list, const MicaNMEA::gsv_t& gsv)
{
    for (const auto& sv : gsv.satellites)
        storeGsvSatellite(list, sv.prn, sv.azimuth, sv.elevation);
}
