// Helpers of the RTCM 3 decoder tests: an event recorder for the handler and
// small encoders of the station and observation messages.
#pragma once

#include "drivers/rtcm/rtcm.h"
#include "support/bitwriter.h"
#include "support/rtcm3_framer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kerlon::test {

// One handler call, with what the tests check of its records.
struct RtcmEvent {
    int message = 0;
    int sub = 0;
    int lost = -1; // correction epochs: the lost flag
    uint32_t received = 0, expected = 0, epoch = 0; // correction epochs
    int count = 0; // satellites of the correction epoch / observations / list count
    std::vector<int> prns; // correction epoch slots or observations, in order
    double value = 0.0; // first observation's L1 pseudorange, or sub-type 5 ZHD of node 1
    uint64_t word8 = 0; // sub-type 8 word
};

// A decoder on the heap with a handler that records every event.
struct RecordingDecoder {
    std::unique_ptr<MicaRTCM3> dec;
    std::vector<RtcmEvent> events;

    explicit RecordingDecoder(Stream* source = nullptr)
        : dec(std::make_unique<MicaRTCM3>(source))
    {
        dec->m_handler = [this](int message, int sub, void* data, void* extra, void*) {
            RtcmEvent e;
            e.message = message;
            e.sub = sub;
            if ((message == 4055 || message == 4060) && data) {
                const auto* d = static_cast<const _tarvo_data*>(data);
                e.lost = *static_cast<const int*>(extra);
                e.received = d->received;
                e.expected = d->expected;
                e.epoch = d->epoch;
                e.count = d->ssr.count;
                for (int i = 0; i < d->ssr.count; ++i)
                    e.prns.push_back(d->ssr.items[i].prn);
                e.value = d->trop[0].zhd;
                e.word8 = d->smt09Word;
            } else if ((message == 1002 || message == 1004) && data) {
                const auto* o = static_cast<const _gnss_obs*>(data);
                e.count = o->count;
                for (int i = 0; i < o->count; ++i)
                    e.prns.push_back(o->data[i].prn);
                if (o->count) e.value = o->data[0].sig[0].P;
            } else if (message == RTCM_EVENT_STATION_EPOCH && data) {
                const auto* g = static_cast<const _gps_data*>(data);
                e.count = g->svnav.count;
                for (int i = 0; i < g->obs.count; ++i)
                    e.prns.push_back(g->obs.data[i].prn);
            } else if (message == 1019 && extra) {
                e.count = static_cast<const gnss_ephemeris_list_t*>(extra)->count;
                e.prns.push_back(static_cast<const _gnss_ephemeris*>(data)->PRN);
            }
            events.push_back(e);
            return true;
        };
    }

    // Feeds the bytes one by one; the result of the last byte.
    int feed(const std::vector<uint8_t>& bytes) { return dec->process(bytes.data(), bytes.size()); }
    int feedFrame(const std::vector<uint8_t>& payload) { return feed(rtcm3Frame(payload)); }

    std::vector<RtcmEvent> ofMessage(int message) const
    {
        std::vector<RtcmEvent> out;
        for (const auto& e : events)
            if (e.message == message) out.push_back(e);
        return out;
    }
};

// One satellite of a 1002/1004 message, raw field values.
struct SatRecord {
    int id;
    int code1 = 0;
    uint32_t pr = 0; // 0.02 m
    int32_t ppr = 0; // 0.0005 m
    int lock1 = 0;
    int amb = 0;
    int cnr1 = 0; // 0.25 dB-Hz
    int code2 = 0;
    int32_t dpr = 0; // 0.02 m
    int32_t ppr2 = 0; // 0.0005 m
    int lock2 = 0;
    int cnr2 = 0;
};

// Payload of 1001..1004: header, then the records of the type's width.
inline std::vector<uint8_t> observationPayload(
    int type, int station, uint32_t towMs, int sync, const std::vector<SatRecord>& sats, int nsat = -1)
{
    BitWriter w;
    w.put(type, 12);
    w.put(station, 12);
    w.put(towMs, 30);
    w.put(sync, 1);
    w.put(nsat < 0 ? sats.size() : static_cast<size_t>(nsat), 5);
    w.put(0, 4);
    for (const auto& s : sats) {
        w.put(s.id, 6);
        w.put(s.code1, 1);
        w.put(s.pr, 24);
        w.puts(s.ppr, 20);
        w.put(s.lock1, 7);
        if (type == 1002 || type == 1004) {
            w.put(s.amb, 8);
            w.put(s.cnr1, 8);
        }
        if (type == 1003 || type == 1004) {
            w.put(s.code2, 2);
            w.puts(s.dpr, 14);
            w.puts(s.ppr2, 20);
            w.put(s.lock2, 7);
            if (type == 1004) w.put(s.cnr2, 8);
        }
    }
    return w.bytes();
}

// Payload of 1005 (or 1006 with an antenna height of 0) with the ARP in 0.1 mm.
inline std::vector<uint8_t> stationPayload(int type, int station, int64_t x, int64_t y, int64_t z)
{
    BitWriter w;
    w.put(type, 12);
    w.put(station, 12);
    w.put(0, 6);
    w.put(0b1000, 4);
    w.puts(x, 38);
    w.put(0, 2);
    w.puts(y, 38);
    w.put(0, 2);
    w.puts(z, 38);
    if (type == 1006) w.put(0, 16);
    return w.bytes();
}

// Payload of 1019 for one PRN: the other fields 0 except IODE (and toe).
inline std::vector<uint8_t> ephemerisPayload(int prn, int iode, int week10 = 500)
{
    BitWriter w;
    w.put(1019, 12);
    w.put(prn, 6);
    w.put(week10, 10);
    w.put(0, 4 + 2 + 14);
    w.put(iode, 8);
    w.put(0, 488 - 56);
    return w.bytes();
}

} // namespace kerlon::test
