// Sinks that may stop taking data: a device or a connection that the program
// writes to and another party reads (the output port, a receiver's command
// port, the caster's GGA upload, the broker). A sink that does not read must
// never hold the writing thread, nor make the program's memory grow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What a sink dropped.
struct SinkDrops {
    uint64_t bytes = 0;
    uint64_t writes = 0;
    uint64_t stalls = 0; // stalls in which something was dropped
};

// Whether a sink takes data, and what it dropped while it did not.
//
// A sink that did not take a write within kDeviceWriteWaitMs is stalled: its
// writes wait no more (an attempt without any wait) until it takes a write
// whole again. What it does not take is dropped and counted, with one console
// line when it starts dropping and one when it takes data again:
//   "[INFO] <name> takes no data, dropping what is written to it"
//   "[INFO] <name> takes data again, <B> bytes in <W> writes dropped"
// (singular "byte", "write" for one). A stall that ends before anything was
// dropped says nothing.
// A sink that keeps stalling and taking (a reader slower than what is written
// to it) says so at most once a minute: a "takes data again" line comes no
// sooner than kStallSummaryMs after the one before, at the first write taken
// whole from then on, and sums every stall since that one; more than one is
// named: "..., <B> bytes in <W> writes dropped in <S> stalls". The "takes no
// data" line comes with the first drop after a "takes data again" line (or
// the first drop of all). What no line has summed by the end of the run is
// reported by finish(): a stall still running as
//   "[INFO] <name> still takes no data at the end, <B> bytes in <W> writes dropped"
// (with " in <S> stalls" as above), else with the "takes data again" line.
//
// Threads: not locked; its owner calls it under the owner's own lock.
class SinkStall {
public:
    using Clock = std::chrono::steady_clock;

    // Least time between two "takes data again" lines of one sink, ms.
    static constexpr int kStallSummaryMs = 60000;

    // name: how the console lines call the sink ("Output device").
    explicit SinkStall(std::string name);
    // finish(): nothing dropped goes unreported.
    ~SinkStall();
    SinkStall(const SinkStall&) = delete;
    SinkStall& operator=(const SinkStall&) = delete;

    // How long the next write may wait for the sink, ms.
    int waitMs() const;
    // The sink did not take a write within its wait.
    void slow();
    // A write of bytes is dropped (the sink is stalled): counted; the first drop
    // of a stall begins a new one, and says so unless a "takes no data" line
    // is already waiting for its "takes data again".
    void drop(size_t bytes);
    // The sink took a write whole: a stall ends; the drops are summed on a
    // line when the last such line is a minute old (or there was none).
    void took();
    // The end of the run: abandoned bytes (the rest of a write the sink did not
    // take at the end, 0 for none) are dropped as one write, and what no line
    // has summed yet is reported. Once; later calls report only new drops.
    void finish(size_t abandoned = 0);

    // The clock of the once-a-minute rule; an empty function restores the
    // steady clock. Tests move it on.
    void setClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

private:
    enum class State {
        Taking, // writes wait at most kDeviceWriteWaitMs
        Stalled, // a write was not taken in time: writes do not wait
        Dropping, // stalled, and something was dropped in this stall
    };

    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }
    // The "takes data again" line (or, at the end, the still-stalled line) of
    // what was dropped since the last one.
    void summarise(const char* what);

    std::string m_name;
    State m_state = State::Taking;
    SinkDrops m_dropped; // dropped since the last "takes data again" line
    bool m_saidNoData = false; // a "takes no data" line waits for its "takes data again"
    std::optional<Clock::time_point> m_lastSummary; // when the last "takes data again" line came
    std::function<Clock::time_point()> m_now;
};

// Whole writes to a sink, through a SinkStall. A write the sink takes in part
// keeps its unsent rest, which goes before anything newer, so that the far end
// gets whole sentences or commands; later writes are dropped whole until the
// rest went. At most one write's rest is kept.
//
// Threads: not locked; its owner calls it under the owner's own lock.
class SinkWriter {
public:
    // One attempt of the device: the bytes it took, and whether it failed
    // (as opposed to not taking them in time).
    struct Attempt {
        size_t taken = 0;
        bool failed = false;
    };
    // Writes data, waiting at most waitMs (0: not at all) for the sink.
    using Device = std::function<Attempt(const char* data, size_t n, int waitMs)>;

    explicit SinkWriter(std::string name)
        : m_stall(std::move(name))
    {
    }

    // The bytes of this write the device took in this call: n when it was
    // taken whole, 0 when it was dropped (or the device failed before taking
    // any). A write taken in part keeps its rest, which goes first with the
    // next write; so does one the device failed in (the owner's loss then
    // decides what becomes of it: forgetRest()).
    int64_t write(const char* data, size_t n, const Device& device);
    // An unsent rest waits.
    bool pending() const { return !m_rest.empty(); }
    // The connection or port that took the first part of the rest is gone:
    // the rest is forgotten, never sent to the next one. sameFarEnd: the next
    // one leads to the same reader, which holds the cut front of a sentence
    // (a serial line plugged back): the first bytes sent are then a line end,
    // so that the cut front ends as a line of its own and the next sentence
    // begins a new one. A new connection (TCP) has no such front.
    void forgetRest(bool sameFarEnd = false);
    // The end of the run: a waiting rest gets one more attempt, waiting at
    // most waitMs whatever the stall; then what was dropped is reported
    // (SinkStall::finish), a rest the device did not take among it.
    void finish(const Device& device, int waitMs);
    // The clock of the stall's once-a-minute rule.
    void setClock(std::function<SinkStall::Clock::time_point()> now) { m_stall.setClock(std::move(now)); }

private:
    SinkStall m_stall;
    std::string m_rest; // the unsent rest of the last write taken in part
};
