// A device that comes back by itself.
#pragma once

#include "io/sinkstall.h"
#include "io/stream.h"
#include "io/tcpstream.h"
#include "io/udpstream.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Wraps the stream of a serial port or a network connection. When the device
// reports its end (a TCP peer that closed, a port that failed or hung up) or
// a reopen fails, the device is closed and opened again from its own
// settings, on the thread that reads or writes, after a pause. The pause is
// the first one (1 s) after a connection on which the peer took part: it sent
// data, or it took data written to it. It doubles, up to its limit, after
// every failed reopen and after every connection that ended before the peer
// took part (a peer that accepts and closes at once), as for the NTRIP caster;
// after a reopen that made no connection at all (refused, not answered) it is
// at most its own, lower limit, so that a device that is away is tried that
// often for as long as it is away.
// On a TCP connection, written bytes count as taken only once the peer has
// acknowledged them (a send into a connection the peer has already closed
// succeeds locally): on a device that is only written, when a later write finds
// the connection standing half a second or more after it was made, or closed
// by the peer in order; on one that is also read, when the peer closed in
// order (no reset). A serial port (or UDP) cannot tell, so what it took counts.
// open() by the owner (the supervision's restart) starts no pause again: while
// one runs after a loss it makes no attempt before its end, and says how long
// the pause still runs (pauseLeftAtOpenMs()).
// The readers never see an end: while the device is away a read waits its
// time-out (at most 100 ms) and returns nothing, and a write sends nothing.
// A TCP device that is only written (an output port) is connected again
// without waiting: a write begins the connect (and the look-up of the peer's
// name before it) and the next writes look whether it was made, so that a
// peer whose host does not answer, or a name server that does not, holds the
// writer no longer than any other write; no answer in 7 s is a failed attempt.
// The console gets one line when the device is lost and one when it is back.
// A loss (or return) seen between a return and the end of its comeback
// handler (by the read that reopened, the handler's own writes or another
// thread) is said after the handler, so that it follows the handler's own line
// about the comeback.
//
// A device that is there but takes no data (a serial peer that stopped
// reading, flow control held off, a network peer that does not read) is a
// stall, not a loss (SinkWriter): a write waits at most kDeviceWriteWaitMs for
// it, and once it did not take a write in that time the writes do not wait at
// all until it takes one whole again. What it does not take is dropped and
// counted, with one line when it starts dropping and one when it takes data
// again (at most once a minute for a device that keeps stalling and taking).
// A write it took in part keeps its rest, which goes before anything newer, so
// that the far end gets no torn sentence or command. A loss (or the owner's
// close) forgets the rest: it never reaches the next connection or port. The
// far end of a serial port plugged back (or of any device but a TCP
// connection) is the same reader, which holds the cut front of a sentence: the
// first bytes written after the comeback are a line end, so that the next
// sentence begins a line of its own. A new TCP connection has no such front.
// At the end (the destructor) a rest that waits gets one more attempt of at
// most 1 s, so that a slow reader gets the whole sentence, and a stall is
// reported with what it dropped.
//
// Threads: every operation holds the object's lock, so a writer (commands to a
// receiver) and the reader thread may share it; a write waits for a read in
// progress (a device read waits at most its time-out), a read for a write (at
// most kDeviceWriteWaitMs). The comeback handler runs without the lock, so it
// may use the stream.
class ReopeningStream : public Stream {
public:
    // name: how the console lines call the device ("GPS Receiver").
    // maxPauseMs: the longest pause; maxUnreachedPauseMs: the longest after a
    // reopen that made no connection (at most maxPauseMs).
    ReopeningStream(std::unique_ptr<Stream> device, std::string name, int firstPauseMs = 1000,
        int maxPauseMs = 60000, int maxUnreachedPauseMs = std::numeric_limits<int>::max());
    // The end of the run: the last attempt of a rest, the stall's last line.
    ~ReopeningStream() override;
    ReopeningStream(const ReopeningStream&) = delete;
    ReopeningStream& operator=(const ReopeningStream&) = delete;

    // handler runs after every reopen that succeeded (the device is back, or
    // open() was called), on the thread that reopened it, before that thread's
    // read or write returns: a receiver that lost power is configured again.
    // A reopen while it runs (by its own writes, or another thread) runs it
    // once more after it, on its thread; it never runs twice at once. Set
    // before the stream is shared between threads.
    void onComeback(std::function<void()> handler) { m_onComeback = std::move(handler); }

    // The first connect of a TCP device that is only written (an output port)
    // was begun and has had no answer yet, or has failed (TcpStream::beginOpen():
    // refused, or the name not known yet): the writes look at it as at a
    // reconnection's, without waiting, and give it up when it has had no
    // answer 7 s after this call (one that failed: at the first write); the
    // pauses and attempts after it are those of a device that is away. Its
    // first connection is announced as "<name> connected" (not "is back").
    // Likewise a UDP output port whose name was not looked up yet
    // (UdpStream::OpenWithoutWaiting): its opens, made by the writes, wait for
    // no look-up. Called before the stream is shared.
    void connectUnderWay();

    // Opens the device now, or, while a pause after a loss runs, at its end:
    // false then, and when the attempt fails; the attempts go on at the reads
    // and writes.
    bool open() override;
    // After an open() that returned false: the time the pause that kept it
    // from making an attempt still runs, ms (at least 1); 0 when it made one.
    // Neither this nor away() waits for the lock: the owner may ask while a
    // reader thread waits for a connection (up to its time-out).
    int pauseLeftAtOpenMs() const { return m_pauseLeftAtOpenMs.load(); }
    // The device is lost and the reads and writes are opening it again (not
    // closed by the owner).
    bool away() const { return m_lost.load() && !m_closed.load(); }
    // Closes the device; no attempts until open().
    void close() override;
    bool good() override;
    int64_t available() override;
    int possible() override;
    int64_t size() override;
    // n when the device took the write whole; the bytes it took when it took
    // only its first part (the rest goes first with the next write); 0 when it
    // was dropped or the device is away.
    int64_t write(const char* data, size_t n) override;
    int64_t read(char* data, size_t n) override;
    int64_t read(char* data, size_t n, int timeout_ms) override;
    int64_t readline(char* data, size_t max, char delim) override;
    void clear() override;
    bool eos() override { return false; }
    bool live() override { return true; }
    void flush() override;

    using Clock = std::chrono::steady_clock;
    // The clock of the pauses and of the stall's once-a-minute lines; an empty
    // function restores the steady clock. Tests move it on. Set before the
    // stream is shared between threads.
    void setClock(std::function<Clock::time_point()> now)
    {
        m_sink.setClock(now);
        m_now = std::move(now);
    }

private:
    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }

    // The device can be used now: it is up, or an attempt that was due
    // reopened it.
    bool ready();
    // After an operation that moved nothing: a device that ended is lost.
    void afterEmpty();
    void lose();
    // A network peer took data written on this connection before it ended.
    bool peerTookWrites();
    void schedule(int pauseMs);
    // The pause after the last one that did not help.
    int longerPause() const;
    // After a reopen that made no connection: closes the device and schedules
    // the next attempt.
    void unreached();
    // A reopen succeeded.
    void back();
    // The attempt of a TCP device that is only written (an output port): the
    // look-up and the connect are begun and looked at again at the next
    // writes, never waited for, so that a peer or a name server that does not
    // answer holds no writer; given up after 7 s without an answer.
    bool connectWithoutWaiting();
    // The writes after the attempt of a UDP device that is only written (an
    // output port) whose look-up was under way: each asks the look-ups anew
    // without waiting (which joins the one under way while it is fresh, and
    // begins a new one beside it after that), and the first that finds the
    // host makes the socket; a failed look-up ends the attempt and the pause
    // begins.
    bool lookUpWithoutWaiting();
    // The device as the sink of SinkWriter: one write waiting at most waitMs.
    SinkWriter::Attempt sinkAttempt(const char* data, size_t n, int waitMs);
    // Runs the comeback handler when a reopen succeeded since the last call
    // (again after it, for a reopen while it ran); called without the lock.
    // The lines of a loss or a return seen after the return it handles (by
    // the read that reopened, or its own writes) follow its own.
    void announceComeback();
    // The console line "[INFO] <name><what>" (lock held); held while a
    // comeback is due or its handler runs.
    void say(const char* what);
    // A read through deviceRead (called with the lock held when the device is
    // ready); while the device is away, waits awayWaitMs and returns 0.
    int64_t readWith(int awayWaitMs, const std::function<int64_t()>& deviceRead);

    std::mutex m_mutex; // held by every operation
    std::unique_ptr<Stream> m_device;
    TcpStream* m_tcp; // m_device when it is a TCP connection, else null
    UdpStream* m_udp; // m_device when it is a UDP stream, else null
    std::string m_name;
    int m_firstPauseMs;
    int m_maxPauseMs;
    int m_maxUnreachedPauseMs;
    // Written with the lock held; atomic for away() and pauseLeftAtOpenMs().
    std::atomic<bool> m_closed { false }; // closed by the owner
    std::atomic<bool> m_lost { false }; // away; attempts at m_nextAttempt
    std::atomic<int> m_pauseLeftAtOpenMs { 0 }; // see pauseLeftAtOpenMs()
    int m_pauseMs = 0; // the last pause
    Clock::time_point m_nextAttempt {};
    bool m_moved = false; // the peer took part (sent, or took written data) since the device was opened
    Clock::time_point m_openedAt {}; // when this object last opened the device (start-up's open: never)
    // A connect without waiting (or a UDP device's look-up) is under way since then.
    std::optional<Clock::time_point> m_connectBegun;
    bool m_cameBack = false; // a reopen succeeded; the handler has not run since
    bool m_inComeback = false; // the comeback handler runs
    // Lines said while a comeback was due or its handler ran, and how many of
    // them follow the run under way (the rest came after another comeback
    // became due during it).
    std::vector<std::string> m_held;
    size_t m_heldThisRun = 0;
    bool m_neverConnected = false; // the first connect is still to be made (connectUnderWay())
    bool m_hasReader = false; // the stream has been read (else it is only written)
    std::function<void()> m_onComeback;
    std::function<Clock::time_point()> m_now;
    SinkWriter m_sink; // the device as a sink: its stall, drops and a write's unsent rest
};
