// Sinks that may stop taking data: a device or a connection that the program
// writes to and another party reads (the output port, a receiver's command
// port, the caster's GGA upload, the broker). A sink that does not read must
// never hold the writing thread, nor make the program's memory grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// What a sink dropped.
struct SinkDrops {
    uint64_t bytes = 0;
    uint64_t writes = 0;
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
//
// Threads: not locked; its owner calls it under the owner's own lock.
class SinkStall {
public:
    // name: how the console lines call the sink ("Output device").
    explicit SinkStall(std::string name);

    // How long the next write may wait for the sink, ms.
    int waitMs() const;
    // The sink did not take a write within its wait.
    void slow();
    // A write of bytes is dropped (the sink is stalled): counted; the first drop
    // of a stall says so.
    void drop(size_t bytes);
    // The sink took a write whole: a stall ends, with its line when it dropped.
    void took();

private:
    enum class State {
        Taking, // writes wait at most kDeviceWriteWaitMs
        Stalled, // a write was not taken in time: writes do not wait
        Dropping, // stalled, and something was dropped (the line was said)
    };

    std::string m_name;
    State m_state = State::Taking;
    SinkDrops m_dropped; // dropped since the stall began
};

// Whole writes to a sink, through a SinkStall. A write the sink takes in part
// keeps its unsent rest, which goes before anything newer, so that the far end
// never gets a torn sentence or command; later writes are dropped whole until
// the rest went. At most one write's rest is kept.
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

    // n when the write was taken whole or its rest is kept to go next, 0 when
    // it was dropped. When the device fails, the bytes it took of this write
    // (the owner handles the failure; the write is not counted as dropped).
    int64_t write(const char* data, size_t n, const Device& device);
    // An unsent rest waits.
    bool pending() const { return !m_rest.empty(); }
    // The connection that took the first part of the rest ended: the rest
    // would tear the first sentence of the next one, and is forgotten.
    void forgetRest() { m_rest.clear(); }

private:
    SinkStall m_stall;
    std::string m_rest; // the unsent rest of the last write taken in part
};
