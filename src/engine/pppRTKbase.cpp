#include "engine/pppRTKbase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>

#include "engine/blobconvert.h"
#include "gnss/dcb.h"
#include "gnss/gpstime.h"
#include "gnss/orbit.h"

namespace pnt {
namespace v2 {

namespace {

constexpr uint32_t NO_EPOCH = 0xFFFFFFFFu; // correction epoch of an empty record
constexpr int WRAP_WINDOW = 50; // seconds of the week-wrap rule
constexpr size_t PRUNE_THRESHOLD = 500; // stored ephemerides above which old ones are dropped

bool gpsPrn(int prn)
{
    return prn >= 1 && prn <= MAXGPS;
}

// A correction epoch that is a second of week (an empty record's is not).
bool validEpoch(uint32_t e)
{
    return e < static_cast<uint32_t>(GPS_WEEK_SECONDS);
}

// A correction epoch more than the queue's lead before the newest one.
bool beyondLead(uint32_t e, uint32_t newest)
{
    return PPPRTKBase::secondsAfter(newest, e) > PPPRTKBase::CORRECTION_LEAD_S;
}

size_t storedEphemerides(const _gnss_ephemeris_db& db)
{
    size_t n = 0;
    for (const auto& list : db.data)
        n += list.size();
    return n;
}

// Region (0..6) of the integrity networks at (lat, lon) in degrees; -1 when
// none applies (a NaN coordinate).
int region(double lat, double lon)
{
    if (lat >= 36 && lon < 127.5) return 0;
    if (lat >= 36 && lon >= 127.5 && lon < 130) return 1;
    if (lat >= 34 && lat < 36 && lon >= 127.5) return 2;
    if (lat >= 34 && lat < 36 && lon < 127.5) return 3;
    if (lat < 34) return 4;
    if (lat >= 36 && lon >= 130 && lon < 131.5) return 5;
    if (lat >= 36 && lon >= 131.5) return 6;
    return -1;
}

} // namespace

PPPRTKBase::PPPRTKBase()
{
    m_ephemerisDB.maxAge = GNSS_EPH_MAXAGE;
    clearEpoch(m_lastGps);
    std::memset(&m_lastSsr, 0, sizeof m_lastSsr);
    m_lastSsr.reset();
}

PPPRTKBase::~PPPRTKBase()
{
    delete[] m_dcbP1C1;
    delete m_rcvAPCV;
}

void PPPRTKBase::clearEpoch(_gps_data& d)
{
    std::memset(&d, 0, sizeof d);
    d.tow = GNSS_NAN;
    d.posValid = false;
    nanfill(d.pos, 3);
    d.obs.clear();
    d.obs.week = 0;
    d.obs.tow = GNSS_NAN;
    for (auto& o : d.obs.data) {
        o.sat2 = -1;
        for (auto& s : o.sig) {
            s.P = s.L = s.cn0 = GNSS_NAN;
            nanfill(s.reserved1, 2);
            s.reserved2 = GNSS_NAN;
        }
    }
    d.svnav.count = 0;
    d.svnav.week = 0;
    d.svnav.tow = GNSS_NAN;
    for (auto& s : d.svnav.data) {
        s.prn = s.sat = -1;
        s.x = s.y = s.z = s.clk = s.az = s.el = s.iono = s.trop = GNSS_NAN;
    }
    d.neph = 0;
    nanfill(d.utc, 4);
}

// ---------------------------------------------------------------------------
// The receiver's time line
// ---------------------------------------------------------------------------

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Two steps of the receiver alike (false for NaN).
bool sameStep(double a, double b)
{
    return std::fabs(a - b) <= ReceiverLine::STEP_TOLERANCE_S;
}

bool withinLead(double a, double b)
{
    return std::fabs(PPPRTKBase::secondsAfter(a, b)) <= TARVO_EPOCH_LEAD_S; // false for NaN
}

} // namespace

double ReceiverLine::windowOf(const Line& l)
{
    if (l.steps.empty()) return STEP_S;
    return std::max(STEP_S, 2 * *std::min_element(l.steps.begin(), l.steps.end()));
}

double ReceiverLine::window() const
{
    return windowOf(m_current);
}

bool ReceiverLine::holdingBehind() const
{
    return holding() && PPPRTKBase::secondsAfter(m_candidateNewest, m_current.line) < 0;
}

bool ReceiverLine::isCopy(double tow) const
{
    const std::deque<double>& h = m_current.history;
    for (auto it = h.rbegin(); it != h.rend(); ++it)
        if (std::fabs(PPPRTKBase::secondsAfter(tow, *it)) <= COPY_TOLERANCE_S) return true;
    return false;
}

void ReceiverLine::remember(double tow)
{
    std::deque<double>& h = m_current.history;
    h.push_back(tow);
    while (h.size() > MAX_HISTORY || PPPRTKBase::secondsAfter(tow, h.front()) > REPEAT_WINDOW_S)
        h.pop_front();
}

void ReceiverLine::startLine(double tow, const Stream& stream)
{
    m_current = Line {};
    m_current.line = m_current.first = tow;
    m_current.epochs = 1;
    m_current.atLine = m_current.lastArrival = Snapshot { tow, stream };
    remember(tow);
}

void ReceiverLine::extendLine(double tow, const Stream& stream)
{
    Line& l = m_current;
    const double w = window();
    l.steps.push_back(PPPRTKBase::secondsAfter(tow, l.line));
    if (l.steps.size() > STEPS_KEPT) l.steps.pop_front();
    // An epoch handed over late (the stream moved on further than the
    // receiver since the line's epoch before it arrived) counts by its own
    // time: the stream's advance stays measured from the epoch before it.
    const double late = PPPRTKBase::secondsAfter(stream.newest, l.lastArrival.stream.newest)
        - PPPRTKBase::secondsAfter(tow, l.lastArrival.time);
    if (!(late > w)) l.atLine = Snapshot { tow, stream };
    l.lastArrival = Snapshot { tow, stream };
    l.line = tow;
    ++l.epochs;
    m_confirmed = true;
    remember(tow);
}

void ReceiverLine::startCandidate(double tow, bool copy)
{
    m_candidateFirst = m_candidateNewest = tow;
    m_candidateEpochs = 1;
    m_candidateOwn = copy ? 0 : 1;
    m_candidateOwnFirst = copy ? NaN : tow;
    m_candidateStep = NaN;
    m_candidateTimes.assign(1, tow);
}

void ReceiverLine::clearCandidate()
{
    m_candidateFirst = m_candidateNewest = m_candidateStep = NaN;
    m_candidateEpochs = m_candidateOwn = 0;
    m_candidateOwnFirst = NaN;
    m_candidateTimes.clear();
}

void ReceiverLine::endCandidate(Judgement& j)
{
    j.discarded = true;
    j.discardedFirst = m_candidateFirst;
    j.discardedNewest = m_candidateNewest;
    clearCandidate();
}

void ReceiverLine::moveToCandidate(Judgement& j, Reason why, const Stream& stream)
{
    j.moved = true;
    j.reason = why;
    j.from = m_current.line;
    j.movedFirst = m_candidateFirst;
    if (why == WITNESSED || why == RATE) {
        // The same time line, back after an absence or at a slower rate: its
        // steps go on.
        std::deque<double>& steps = m_current.steps;
        for (const double step : { PPPRTKBase::secondsAfter(m_candidateFirst, m_current.line), m_candidateStep })
            if (step > 0) steps.push_back(step); // not NaN
        while (steps.size() > STEPS_KEPT)
            steps.pop_front();
        m_current.epochs += m_candidateEpochs;
        for (const double t : m_candidateTimes)
            remember(t);
    } else {
        Line next;
        next.first = m_candidateFirst;
        next.epochs = m_candidateEpochs;
        if (!std::isnan(m_candidateStep)) next.steps.push_back(m_candidateStep);
        // A move the stream did not make stays open: the line it left may
        // come back (the first such line: one an open move made has nothing
        // behind it).
        if (why == OUTVOTED || why == OLD_TIME_SILENT) {
            if (!open()) m_former = std::move(m_current);
        } else {
            m_former = Line {};
        }
        m_current = std::move(next);
        for (const double t : m_candidateTimes)
            remember(t);
    }
    m_current.line = m_candidateNewest;
    m_confirmed = true;
    m_current.atLine = m_current.lastArrival = Snapshot { m_current.line, stream };
    clearCandidate();
}

bool ReceiverLine::streamWitness(const Stream& now) const
{
    const Snapshot& at = m_current.atLine;
    const double d = PPPRTKBase::secondsAfter(m_candidateNewest, at.time);
    const double away = PPPRTKBase::secondsAfter(now.newest, at.stream.newest);
    const long came = now.taken - at.stream.taken;
    if (!(d > 0) || !(away > 0)) return false; // NaN too
    const double miss = std::fabs(away - d);
    // Away longer than the lead: within the lead.
    if (away > TARVO_EPOCH_LEAD_S && miss <= TARVO_EPOCH_LEAD_S) return true;
    // Two or more epochs: within their mean step (a wrong epoch one step
    // after the line's newest finds at most one).
    if (came >= 2 && miss <= away / static_cast<double>(came)) return true;
    // One epoch after a silence of the stream too (one link down): within
    // the stream's usual step.
    return came == 1 && away > 2 * now.step && miss <= now.step;
}

bool ReceiverLine::cameBack(double correction, const Stream& stream) const
{
    // The stream's jitter: its epochs out of order, a second device's copies
    // a step or two late.
    const double jitter = std::max(STEP_S, std::isnan(stream.step) ? 0.0 : 2 * stream.step);
    const double offset = PPPRTKBase::secondsAfter(m_current.atLine.stream.newest, m_current.atLine.time);
    return PPPRTKBase::secondsAfter(stream.newest, correction) > jitter // NaN false
        && std::fabs(PPPRTKBase::secondsAfter(correction, m_candidateNewest) - offset) <= jitter;
}

double ReceiverLine::sinceFormer(const Stream& stream) const
{
    const double span = PPPRTKBase::secondsAfter(m_current.line, m_current.first);
    const double advance = PPPRTKBase::secondsAfter(stream.newest, m_former.lastArrival.stream.newest);
    return advance > span ? advance : span; // NaN advance: the span
}

bool ReceiverLine::formerBack(double tow, const Stream& stream) const
{
    if (!open() || !withinLead(stream.newest, tow)) return false;
    const double d = PPPRTKBase::secondsAfter(tow, m_former.line);
    const double tolerance = windowOf(m_former) + (std::isnan(stream.step) ? 0.0 : stream.step);
    return d > 0 && std::fabs(d - sinceFormer(stream)) <= tolerance;
}

void ReceiverLine::moveBack(Judgement& j, double tow, const Stream& stream)
{
    if (holding()) endCandidate(j);
    j.verdict = IN_LINE;
    j.moved = true;
    j.reason = FORMER_BACK;
    j.from = m_current.line;
    j.movedFirst = tow;
    m_current = std::move(m_former);
    m_former = Line {};
    extendLine(tow, stream);
}

void ReceiverLine::vouch(double correction, const Stream& stream)
{
    // The stream at the new line's time and not at the former's: the move
    // was right.
    if (open() && !withinLead(correction, m_former.line + sinceFormer(stream))) m_former = Line {};
}

bool ReceiverLine::decideCandidate(Judgement& j, const Stream& stream)
{
    Reason why;
    if (streamWitness(stream))
        why = WITNESSED;
    else if (withinLead(stream.newest, m_candidateNewest) && !withinLead(stream.newest, m_current.line))
        why = STREAM_AGREES;
    else if (!m_confirmed && m_candidateOwn >= 2)
        why = OUTVOTED;
    else if (m_candidateOwn >= HOLD_EPOCHS
        && PPPRTKBase::secondsAfter(m_candidateNewest, m_candidateOwnFirst) >= HOLD_S)
        why = OLD_TIME_SILENT;
    else
        return false;
    moveToCandidate(j, why, stream);
    return true;
}

ReceiverLine::Judgement ReceiverLine::arrive(double tow, const Stream& stream)
{
    Judgement j;
    if (std::isnan(m_current.line)) {
        startLine(tow, stream);
        return j;
    }
    const double w = window();
    const double d = PPPRTKBase::secondsAfter(tow, m_current.line);
    // The line's epochs may come back after a candidate's run: allow for the
    // time it took.
    const double run = holding() ? PPPRTKBase::secondsAfter(m_candidateNewest, m_candidateFirst) : 0.0;
    // (A copy of the newest epoch is no later than it.)
    if (d > COPY_TOLERANCE_S && d <= w + run) {
        if (holding()) endCandidate(j);
        extendLine(tow, stream);
        return j;
    }
    // The line an open move left, back with the corrections of its time.
    if (formerBack(tow, stream)) {
        moveBack(j, tow, stream);
        return j;
    }
    // Just behind the line: out of order, or sent again - unless it goes on
    // with the candidate's run.
    const bool withCandidate = holding() && PPPRTKBase::secondsAfter(tow, m_candidateNewest) > 0
        && PPPRTKBase::secondsAfter(tow, m_candidateNewest) <= w;
    if (d <= COPY_TOLERANCE_S && d >= -w && !withCandidate) {
        j.verdict = REPEAT;
        return j;
    }
    // A copy of one of the line's epochs farther behind: dropped, but it may
    // be a replay started again, which the stream will confirm.
    const bool copy = d <= COPY_TOLERANCE_S && isCopy(tow);
    j.verdict = copy ? REPEAT : HELD;
    if (holding()) {
        const double dc = PPPRTKBase::secondsAfter(tow, m_candidateNewest);
        if (dc <= 0 && PPPRTKBase::secondsAfter(tow, m_candidateFirst) >= 0) {
            j.verdict = REPEAT;
            return j;
        }
        const double first = PPPRTKBase::secondsAfter(m_candidateFirst, m_current.line);
        if (!copy && m_candidateOwn == 1 && m_candidateEpochs == 1 && first > w && first <= MAX_STEP_S
            && sameStep(dc, first)) {
            // A receiver at a slower rate: the candidate and this epoch join
            // the line at the new step.
            ++m_candidateEpochs;
            ++m_candidateOwn;
            m_candidateNewest = tow;
            m_candidateStep = dc;
            m_candidateTimes.push_back(tow);
            m_current.steps.clear();
            moveToCandidate(j, RATE, stream);
            return j;
        }
        if (dc > 0 && dc <= w) {
            ++m_candidateEpochs;
            if (!copy && m_candidateOwn++ == 0) m_candidateOwnFirst = tow;
            m_candidateNewest = tow;
            m_candidateStep = std::isnan(m_candidateStep) ? dc : std::min(m_candidateStep, dc);
            m_candidateTimes.push_back(tow);
            if (m_candidateTimes.size() > MAX_HISTORY) m_candidateTimes.pop_front();
        } else {
            endCandidate(j);
            startCandidate(tow, copy);
        }
    } else {
        startCandidate(tow, copy);
    }
    decideCandidate(j, stream);
    return j;
}

ReceiverLine::Judgement ReceiverLine::confirmBy(double correction, bool farFromLine, const Stream& stream)
{
    Judgement j;
    j.verdict = HELD;
    if (!holding()) return j;
    if (farFromLine && withinLead(correction, m_candidateNewest))
        moveToCandidate(j, STREAM_AGREES, stream);
    else if (holdingBehind() && cameBack(correction, stream))
        moveToCandidate(j, STREAM_BACK, stream);
    return j;
}

// ---------------------------------------------------------------------------
// Queues and store
// ---------------------------------------------------------------------------

bool PPPRTKBase::addObservationData(const _gps_data* data)
{
    if (!data) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_receiverOffered;
    const ReceiverLine::Judgement j = m_arrivalLine.arrive(data->tow, takenCorrections());
    const bool queued = !m_holdByLine
        || (j.verdict == ReceiverLine::IN_LINE && (!j.moved || j.reason == ReceiverLine::FORMER_BACK));
    if (m_holdByLine)
        followLine(j, "addObservationData", data);
    else
        m_gpsQueue.push_back(*data);
    // The receiver's first time that counts judges the run's first
    // correction epoch, which had nothing to judge it by, and the moves of
    // the stream before it.
    if (m_unjudgedEpoch == NO_EPOCH) {
        judgeFollowedEpochs();
        return queued;
    }
    const uint32_t first = m_unjudgedEpoch;
    uint32_t receiver;
    if (!receiverSecond(receiver)) return queued;
    judgeFollowedEpochs();
    m_unjudgedEpoch = NO_EPOCH;
    if (!withinTarvoLead(first, receiver))
        dropFirstEpoch(first, "addObservationData", "the receiver's first epoch " + std::to_string(receiver));
    return queued;
}

void PPPRTKBase::followLine(const ReceiverLine::Judgement& j, const char* caller, const _gps_data* epoch)
{
    const auto due = [this](LineKind kind) { return m_lineLines[kind].count(m_receiverOffered); };
    if (j.discarded && !m_heldEpochs.empty()) {
        // (A candidate of copies of the line's epochs holds none: they were
        // dropped as they came.)
        const size_t n = m_heldEpochs.size();
        m_receiverCounts.discarded += static_cast<long>(n);
        m_heldEpochs.clear();
        if (due(RECEIVER_DISCARDED)) {
            std::cout << "PPPRTKBase::" << caller << ":: receiver epoch" << (n == 1 ? " " : "s ") << j.discardedFirst;
            if (n != 1) std::cout << " to " << j.discardedNewest;
            std::cout << " not written: of a time the receiver did not keep ("
                      << (j.verdict == ReceiverLine::IN_LINE ? "its line's epochs came on"
                                                             : "an epoch of yet another time came")
                      << "; " << m_lineLines[RECEIVER_DISCARDED].total() << " so far)" << std::endl;
        }
    }
    if (epoch) {
        switch (j.verdict) {
        case ReceiverLine::IN_LINE:
            m_gpsQueue.push_back(*epoch);
            ++m_receiverCounts.inLine;
            if (m_inOrder > 0) ++m_inOrder;
            break;
        case ReceiverLine::REPEAT:
            ++m_receiverCounts.repeats;
            if (due(RECEIVER_REPEAT))
                std::cout << "PPPRTKBase::" << caller << ":: receiver epoch " << epoch->tow
                          << " dropped: it came again or out of order, not later than the receiver's newest epoch "
                          << m_arrivalLine.time() << " (" << m_lineLines[RECEIVER_REPEAT].total() << " so far)"
                          << std::endl;
            break;
        case ReceiverLine::HELD:
            m_heldEpochs.push_back(*epoch);
            ++m_receiverCounts.held;
            if (m_heldEpochs.size() > MAX_HELD_EPOCHS) {
                m_heldEpochs.pop_front();
                ++m_receiverCounts.discarded;
            }
            break;
        }
    }
    if (!j.moved) return;
    if (j.reason == ReceiverLine::FORMER_BACK) {
        ++m_receiverCounts.moves;
        std::cout << "PPPRTKBase::" << caller << ":: the receiver's time moved back from " << j.from
                  << " to its line before, at " << j.movedFirst
                  << ": its epochs came back with the correction epochs of their time (" << m_receiverCounts.moves
                  << " moves so far)" << std::endl;
        return;
    }
    const size_t n = m_heldEpochs.size();
    m_receiverCounts.released += static_cast<long>(n);
    m_inOrder += n;
    for (const _gps_data& g : m_heldEpochs)
        m_gpsQueue.push_back(g);
    m_heldEpochs.clear();
    // Back after an absence, or at another rate: the same time line.
    if (j.reason == ReceiverLine::WITNESSED || j.reason == ReceiverLine::RATE) return;
    ++m_receiverCounts.moves;
    static const char* const why[] = {
        "",
        "a correction epoch of its time came",
        "it outvotes the one epoch of the line",
        "no epoch of the old time came for 10 s",
        "",
        "the correction stream came back with it",
        "",
    };
    // Every move is said: the times written go back only where one is.
    std::cout << "PPPRTKBase::" << caller << ":: the receiver's time moved from " << j.from << " to "
              << j.movedFirst << ": followed, " << why[j.reason] << "; " << n << " receiver epoch"
              << (n == 1 ? "" : "s") << " held for it queued (" << m_receiverCounts.moves << " moves so far)"
              << std::endl;
}

void PPPRTKBase::judgeFollowedEpochs()
{
    uint32_t receiver;
    if (m_setAside.empty() || !receiverSecond(receiver)) return;
    // The receiver's first time judges the stream's moves that came before
    // it: what lies farther than the lead from it goes, and the epochs set
    // aside at a move that agree with it are taken back.
    std::deque<_tarvo_data> aside;
    aside.swap(m_setAside);
    const size_t dropped = forgetFartherThanTheLead(receiver);
    size_t back = 0;
    for (const _tarvo_data& d : aside) {
        if (!withinTarvoLead(d.epoch, receiver)) continue;
        if (std::any_of(m_ssrQueue.begin(), m_ssrQueue.end(), [&d](const _tarvo_data& q) { return q.epoch == d.epoch; }))
            continue;
        auto pos = m_ssrQueue.end();
        while (pos != m_ssrQueue.begin() && secondsAfter(d.epoch, (pos - 1)->epoch) < 0)
            --pos;
        m_ssrQueue.insert(pos, d);
        ++back;
    }
    while (m_ssrQueue.size() > MAX_QUEUED_CORRECTIONS
        || (!m_ssrQueue.empty() && beyondLead(m_ssrQueue.front().epoch, m_ssrQueue.back().epoch)))
        m_ssrQueue.pop_front();
    if ((dropped > 0 || back > 0) && lineDue(DROPPED_FOR_TIME))
        std::cout << "PPPRTKBase::addObservationData:: the receiver's first epoch " << receiver
                  << " judges the correction stream's moves before it: " << dropped
                  << " correction epochs more than " << CORRECTION_LEAD_S << " s from it dropped, " << back
                  << " set aside at a move taken back (" << m_refusals[DROPPED_FOR_TIME].total()
                  << " drops so far)" << std::endl;
}

bool PPPRTKBase::addEphemeris(const _gnss_ephemeris* eph)
{
    if (!eph) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    bool stored = false;
    if (gpsPrn(eph->PRN)) {
        std::vector<_gnss_ephemeris>& list = m_ephemerisDB[eph->PRN];
        stored = true;
        bool placed = false;
        for (auto& e : list) {
            if (e.IODE != eph->IODE) continue;
            // A reused IODE with a new reference time is a new ephemeris.
            if (e.toe == eph->toe)
                stored = false;
            else
                e = *eph;
            placed = true;
            break;
        }
        if (!placed) list.push_back(*eph);
    }
    if (m_lastGps.week > 0 && storedEphemerides(m_ephemerisDB) > PRUNE_THRESHOLD)
        m_ephemerisDB.organize(m_lastGps.tow);
    return stored;
}

bool PPPRTKBase::addTarvoData(const _tarvo_data* data, bool fromMBC)
{
    if (!data) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_offered;
    const uint32_t E = data->epoch;
    if (!validEpoch(E)) {
        if (lineDue(NOT_A_SECOND))
            std::cout << "PPPRTKBase::addTarvoData:: correction epoch " << E
                      << " refused: not a second of week (" << m_refusals[NOT_A_SECOND].total()
                      << " refused so far)" << std::endl;
        return false;
    }
    // A replay started again: the stream comes back with the receiver's
    // epochs behind its line, with epochs it may have taken before.
    cameBackWithCandidate(E);
    if (taken(E)) return false;

    // The epoch's time, judged against the receiver where it can be.
    uint32_t receiver = NO_EPOCH;
    const bool receiverKnown = receiverSecond(receiver);
    const uint32_t stream = streamEpoch();
    bool unjudged = false;
    // The receiver vouches for it, and it for the receiver: what lies farther
    // from the receiver is of a wrong time.
    const auto vouched = [&] {
        m_arrivalLine.vouch(static_cast<double>(E), takenCorrections());
        const size_t dropped = forgetFartherThanTheLead(receiver);
        if (dropped > 0 && lineDue(DROPPED_FOR_TIME))
            std::cout << "PPPRTKBase::addTarvoData:: the receiver's newest epoch " << receiver
                      << " vouches for correction epoch " << E << ": " << dropped << " correction epoch"
                      << (dropped == 1 ? "" : "s") << " (queued or last used) more than " << CORRECTION_LEAD_S
                      << " s from it dropped (" << m_refusals[DROPPED_FOR_TIME].total() << " drops so far)"
                      << std::endl;
        m_offTimeRun = 0;
    };
    if (receiverKnown && withinTarvoLead(E, receiver)) {
        vouched();
    } else if (!receiverKnown && (!validEpoch(stream) || stream == m_unjudgedEpoch)) {
        // Nothing but the run's first epoch, itself not judged, to judge it
        // by: two epochs within the lead judge each other; one farther from
        // the first takes its place, unjudged in turn.
        unjudged = true;
        if (validEpoch(stream) && withinTarvoLead(E, stream)) {
            unjudged = false;
        } else if (validEpoch(stream)) {
            dropFirstEpoch(m_unjudgedEpoch, "addTarvoData",
                "the next one, " + std::to_string(E) + ", and no receiver epoch yet");
        }
        m_unjudgedEpoch = NO_EPOCH;
        m_offTimeRun = 0;
    } else if (ofItsTime(E)) {
        m_offTimeRun = 0;
    } else if (confirmsReceiverCandidate(E) && receiverSecond(receiver)) {
        // The receiver's epochs of a new time and this one agree: the
        // receiver's line moved to them.
        vouched();
    } else if (!followsNewTime(E)) {
        return false;
    }

    if (validEpoch(m_lastSsr.epoch) && secondsAfter(E, m_lastSsr.epoch) <= 0) {
        if (lineDue(NOT_AFTER_LAST_USED))
            std::cout << "PPPRTKBase::addTarvoData:: correction epoch " << E
                      << " refused: not later than the last one used, " << m_lastSsr.epoch << " ("
                      << m_refusals[NOT_AFTER_LAST_USED].total() << " refused so far)" << std::endl;
        return false;
    }
    if (fromMBC && !m_ssrQueue.empty() && secondsAfter(E, m_ssrQueue.front().epoch) <= 0) {
        if (lineDue(SECOND_DEVICE_OLD))
            std::cout << "PPPRTKBase::addTarvoData:: correction epoch " << E
                      << " of the second correction device refused: not later than the oldest queued one, "
                      << m_ssrQueue.front().epoch << " (" << m_refusals[SECOND_DEVICE_OLD].total()
                      << " refused so far)" << std::endl;
        return false;
    }
    // (A full queue spans the whole lead: an epoch older than all of it lies
    // beyond the lead too.)
    if (!m_ssrQueue.empty() && beyondLead(E, m_ssrQueue.back().epoch)) {
        if (lineDue(BEHIND_THE_LEAD))
            std::cout << "PPPRTKBase::addTarvoData:: correction epoch " << E << " refused: more than "
                      << CORRECTION_LEAD_S << " s before the newest queued one, " << m_ssrQueue.back().epoch
                      << " (" << m_refusals[BEHIND_THE_LEAD].total() << " refused so far)" << std::endl;
        return false;
    }
    // The queue is ascending: the new epoch goes behind the last one not later
    // than itself.
    auto pos = m_ssrQueue.end();
    while (pos != m_ssrQueue.begin() && secondsAfter(E, (pos - 1)->epoch) < 0)
        --pos;
    m_ssrQueue.insert(pos, *data);
    while (m_ssrQueue.size() > MAX_QUEUED_CORRECTIONS
        || beyondLead(m_ssrQueue.front().epoch, m_ssrQueue.back().epoch))
        m_ssrQueue.pop_front();
    if (unjudged) m_unjudgedEpoch = E;
    m_wrongTimesSinceTaken = 0;
    m_takenEpochs.push_back(E);
    if (m_takenEpochs.size() > MAX_QUEUED_CORRECTIONS) m_takenEpochs.pop_front();
    ++m_taken;
    return true;
}

bool PPPRTKBase::confirmsReceiverCandidate(uint32_t e)
{
    if (!m_arrivalLine.holding()) return false;
    const ReceiverLine::Judgement j = m_arrivalLine.confirmBy(static_cast<double>(e), true, takenCorrections());
    if (!j.moved) return false;
    if (m_holdByLine) followLine(j, "addTarvoData", nullptr);
    return true;
}

void PPPRTKBase::cameBackWithCandidate(uint32_t e)
{
    if (!m_arrivalLine.holdingBehind()) return;
    const ReceiverLine::Judgement j = m_arrivalLine.confirmBy(static_cast<double>(e), false, takenCorrections());
    if (!j.moved) return;
    // What the stream took from this epoch on was of its time before the
    // move: its epochs of those times come again.
    const size_t forgotten = forgetFrom(e);
    if (m_holdByLine) followLine(j, "addTarvoData", nullptr);
    if (forgotten > 0 && lineDue(DROPPED_FOR_TIME))
        std::cout << "PPPRTKBase::addTarvoData:: the correction stream went back to epoch " << e
                  << " with the receiver: " << forgotten << " correction epoch" << (forgotten == 1 ? "" : "s")
                  << " from it on (queued or last used) forgotten (" << m_refusals[DROPPED_FOR_TIME].total()
                  << " drops so far)" << std::endl;
}

size_t PPPRTKBase::forgetFrom(uint32_t e)
{
    const auto from = [e](uint32_t q) { return secondsAfter(q, e) >= 0; };
    const size_t before = m_ssrQueue.size();
    m_ssrQueue.erase(std::remove_if(m_ssrQueue.begin(), m_ssrQueue.end(),
                         [&from](const _tarvo_data& q) { return from(q.epoch); }),
        m_ssrQueue.end());
    size_t forgotten = before - m_ssrQueue.size();
    m_takenEpochs.erase(std::remove_if(m_takenEpochs.begin(), m_takenEpochs.end(), from), m_takenEpochs.end());
    if (validEpoch(m_lastSsr.epoch) && from(m_lastSsr.epoch)) {
        m_lastSsr.epoch = NO_EPOCH;
        ++forgotten;
    }
    if (m_unjudgedEpoch != NO_EPOCH && from(m_unjudgedEpoch)) m_unjudgedEpoch = NO_EPOCH;
    m_offTimeRun = 0;
    return forgotten;
}

bool PPPRTKBase::ofItsTime(uint32_t e) const
{
    // The stream's time: its newest queued epoch, else the last one consumed.
    bool judged = false;
    const uint32_t stream = streamEpoch();
    if (validEpoch(stream)) {
        if (withinTarvoLead(e, stream)) return true;
        judged = true;
    }
    // The receiver's: its newest epoch, queued or consumed. After a pause of
    // the corrections the stream's last epoch is old; the receiver vouches
    // for the returning epochs.
    uint32_t receiver;
    if (receiverSecond(receiver)) {
        if (withinTarvoLead(e, receiver)) return true;
        judged = true;
    }
    return !judged;
}

bool PPPRTKBase::followsNewTime(uint32_t e)
{
    // A copy of an epoch of the run (the second correction device) counts once.
    if (m_offTimeRun > 0 && secondsAfter(e, m_offTimeFirst) >= 0 && secondsAfter(e, m_offTimeLast) <= 0)
        return false;
    // Epochs in a row at a new time, each later than the one before within
    // the lead: the stream itself moved.
    const bool oneLine = m_offTimeRun > 0 && secondsAfter(e, m_offTimeLast) > 0 && withinTarvoLead(e, m_offTimeLast);
    m_offTimeRun = oneLine ? m_offTimeRun + 1 : 1;
    uint32_t receiver;
    const bool receiverKnown = receiverSecond(receiver);
    if (!oneLine) {
        m_offTimeFirst = e;
        m_offTimeReceiver = receiverKnown ? receiver : NO_EPOCH;
    }
    m_offTimeLast = e;
    // A receiver that vouches for the stream's recent epochs holds the stream
    // where it is: epochs far from both are wrong, however many come. So does
    // a receiver whose epochs keep coming while they do (in step with the old
    // time, or with none): it vouches for no new time.
    const uint32_t stream = streamEpoch();
    const bool held = receiverKnown
        && ((validEpoch(stream) && withinTarvoLead(stream, receiver))
            || (m_offTimeReceiver != NO_EPOCH && receiver != m_offTimeReceiver));
    if (m_offTimeRun >= FOLLOW_EPOCHS && !held) {
        forgetFartherThanTheLead(e);
        if (lineDue(FOLLOWED))
            std::cout << "PPPRTKBase::addTarvoData:: the correction stream moved to a new time: "
                      << FOLLOW_EPOCHS
                      << " epochs in a row agree and no receiver epoch vouches for the old time, followed "
                         "from epoch "
                      << e << " (" << m_refusals[FOLLOWED].total() << " moves so far)" << std::endl;
        m_offTimeRun = 0;
        return true;
    }
    ++m_wrongTimesSinceTaken;
    if (lineDue(OF_ANOTHER_TIME))
        std::cout << "PPPRTKBase::addTarvoData:: correction epoch " << e
                  << " refused for its time: more than " << CORRECTION_LEAD_S
                  << " s from the stream's recent epochs and the receiver's newest epoch ("
                  << m_refusals[OF_ANOTHER_TIME].total()
                  << " refused so far; where no receiver epoch vouches for "
                  << "the stream, a stream whose time moved is followed from its " << FOLLOW_EPOCHS
                  << "th epoch in a row)" << std::endl;
    return false;
}

double PPPRTKBase::receiverTime() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    uint32_t second;
    return receiverSecond(second) ? static_cast<double>(second) : GNSS_NAN;
}

uint32_t PPPRTKBase::streamEpoch() const
{
    return !m_ssrQueue.empty() ? m_ssrQueue.back().epoch : m_lastSsr.epoch;
}

ReceiverLine::Stream PPPRTKBase::takenCorrections() const
{
    ReceiverLine::Stream s;
    if (!m_takenEpochs.empty()) s.newest = static_cast<double>(m_takenEpochs.back());
    s.taken = m_taken;
    // The stream's usual step: the shortest of its recent steps.
    constexpr size_t RECENT_STEPS = 10;
    const size_t n = m_takenEpochs.size();
    for (size_t k = n > RECENT_STEPS + 1 ? n - RECENT_STEPS : 1; k < n; ++k) {
        const double step = secondsAfter(m_takenEpochs[k], m_takenEpochs[k - 1]);
        if (step > 0 && !(step >= s.step)) s.step = step; // NaN at first
    }
    return s;
}

bool PPPRTKBase::receiverSecond(uint32_t& second) const
{
    // A receiver epoch counts once its next epoch agrees with it; before any
    // came, the one consumed last (set by a caller that consumes its own).
    double receiver = m_lastGps.tow;
    if (!std::isnan(m_arrivalLine.time()))
        receiver = m_arrivalLine.confirmed() ? m_arrivalLine.time() : GNSS_NAN;
    if (!(receiver >= 0 && receiver < GPS_WEEK_SECONDS)) return false; // NaN too
    second = static_cast<uint32_t>(std::lround(receiver)) % static_cast<uint32_t>(GPS_WEEK_SECONDS);
    return true;
}

size_t PPPRTKBase::forgetFartherThanTheLead(uint32_t at)
{
    const size_t before = m_ssrQueue.size();
    // Before the receiver's first time the epochs that go are set aside for
    // it to judge (judgeFollowedEpochs).
    uint32_t receiver;
    if (!receiverSecond(receiver))
        for (const _tarvo_data& q : m_ssrQueue)
            if (!withinTarvoLead(q.epoch, at)) {
                m_setAside.push_back(q);
                if (m_setAside.size() > MAX_QUEUED_CORRECTIONS) m_setAside.pop_front();
            }
    m_ssrQueue.erase(std::remove_if(m_ssrQueue.begin(), m_ssrQueue.end(),
                         [at](const _tarvo_data& q) { return !withinTarvoLead(q.epoch, at); }),
        m_ssrQueue.end());
    size_t dropped = before - m_ssrQueue.size();
    if (validEpoch(m_lastSsr.epoch) && !withinTarvoLead(m_lastSsr.epoch, at)) {
        // One far behind is only old (the corrections paused): forgotten
        // without counting.
        if (secondsAfter(m_lastSsr.epoch, at) > 0) ++dropped;
        m_lastSsr.epoch = NO_EPOCH;
    }
    if (m_unjudgedEpoch != NO_EPOCH && !withinTarvoLead(m_unjudgedEpoch, at)) m_unjudgedEpoch = NO_EPOCH;
    return dropped;
}

void PPPRTKBase::dropFirstEpoch(uint32_t first, const char* caller, const std::string& judge)
{
    m_ssrQueue.erase(std::remove_if(m_ssrQueue.begin(), m_ssrQueue.end(),
                         [first](const _tarvo_data& q) { return q.epoch == first; }),
        m_ssrQueue.end());
    if (lineDue(DROPPED_FOR_TIME))
        std::cout << "PPPRTKBase::" << caller << ":: the first correction epoch " << first
                  << " dropped: more than " << CORRECTION_LEAD_S << " s from " << judge << " ("
                  << m_refusals[DROPPED_FOR_TIME].total() << " dropped for their time so far)" << std::endl;
}

long PPPRTKBase::takenOrder(uint32_t epoch) const
{
    const auto it = std::find(m_takenEpochs.rbegin(), m_takenEpochs.rend(), epoch);
    return it == m_takenEpochs.rend() ? -1 : static_cast<long>(m_takenEpochs.rend() - it) - 1;
}

void PPPRTKBase::forgetTaken(uint32_t epoch)
{
    m_takenEpochs.erase(std::remove(m_takenEpochs.begin(), m_takenEpochs.end(), epoch), m_takenEpochs.end());
}

bool PPPRTKBase::taken(uint32_t epoch) const
{
    return std::find(m_takenEpochs.begin(), m_takenEpochs.end(), epoch) != m_takenEpochs.end();
}

bool PPPRTKBase::lineDue(Refusal kind)
{
    return m_refusals[kind].count(m_offered);
}

double PPPRTKBase::secondsAfter(double a, double b)
{
    return towfold(a - b);
}

bool PPPRTKBase::isRolloverEpoch(unsigned a, unsigned b, unsigned w)
{
    return b > static_cast<unsigned>(GPS_WEEK_SECONDS) - 1 - w && a < w;
}

unsigned PPPRTKBase::rolloverEpoch(unsigned a, unsigned b, unsigned w)
{
    return isRolloverEpoch(a, b, w) ? a + static_cast<unsigned>(GPS_WEEK_SECONDS) : a;
}

// ---------------------------------------------------------------------------
// Reference files
// ---------------------------------------------------------------------------

bool PPPRTKBase::configure(const std::string& dcbPath)
{
    if (dcbPath.empty()) return false;
    rinex::DCBReader reader; // says "RINEX DCB file not found : PATH" when it cannot open the file
    if (!reader.open(dcbPath)) return false;
    reader.load();
    const size_t rows = reader.size(SYS_GPS);
    if (rows == 0) return false;
    std::vector<double> table(rows * 3);
    reader.dcb2array(table.data(), SYS_GPS);

    auto biases = std::make_unique<double[]>(MAXGPS);
    bool have[MAXGPS] = {};
    for (size_t r = 0; r < rows; ++r) {
        const int prn = static_cast<int>(table[3 * r]);
        if (!gpsPrn(prn) || have[prn - 1]) continue; // the first line of a PRN counts
        biases[prn - 1] = table[3 * r + 1];
        have[prn - 1] = true;
    }
    std::string missing;
    for (int i = 0; i < MAXGPS; ++i) {
        if (have[i]) continue;
        biases[i] = 0;
        missing += " " + std::to_string(i + 1);
    }
    if (!missing.empty())
        std::cerr << "PPPRTKBase::configure:: no P1-C1 bias in " << dcbPath << " for PRN" << missing
                  << "; 0 used" << std::endl;
    delete[] m_dcbP1C1;
    m_dcbP1C1 = biases.release();
    return true;
}

bool PPPRTKBase::configure(const std::string& antexPath, double mjd, const std::string& antennaName)
{
    m_antexPath = antexPath;
    m_apcvMJD = mjd;
    m_antennaName = antennaName;
    return updateAPCV();
}

bool PPPRTKBase::updateAPCV()
{
    if (m_antexPath.empty()) return false;
    rinex::ANTEXReader reader; // says "ANTEX file not found : PATH" when it cannot open the file
    if (!reader.open(m_antexPath)) return false;
    reader.load();

    if (m_antennaName.empty()) {
        delete m_rcvAPCV;
        m_rcvAPCV = nullptr;
        std::cout << "PPPRTKBase::updateAPCV:: rcv antenna not specified " << std::endl;
    } else {
        auto rec = std::make_unique<apcv_t>();
        delete m_rcvAPCV;
        m_rcvAPCV = nullptr;
        if (reader.find(m_antennaName, m_apcvMJD, "", *rec)) {
            std::cout << "PPPRTKBase::updateAPCV:: rcv APCV loaded for mjd=" << m_apcvMJD << std::endl;
            printm(rec->pco[0], 1, 3, "apc1");
            printm(rec->pco[1], 1, 3, "apc2");
            m_rcvAPCV = rec.release();
        } else {
            std::cout << "PPPRTKBase::updateAPCV:: Not found rcv antenna,  " << m_antennaName << std::endl;
        }
    }

    std::cout << "PPPRTKBase::updateAPCV:: sat APCV loaded for mjd=" << m_apcvMJD << std::endl;
    m_satAPCV = reader.resolveGPS(m_apcvMJD, -1, -1);
    if (m_satAPCV.size() != static_cast<size_t>(MAXGPS)) m_satAPCV.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

void PPPRTKBase::convert(const _gps_data& in, _gps_blob& out, bool toMetres, int roundingMode)
{
    convertObservationEpoch(in, out, toMetres, roundingMode);
}

_gps_blob PPPRTKBase::convert(const _gps_data& in, bool toMetres, int roundingMode)
{
    _gps_blob out = makeGpsBlob();
    convert(in, out, toMetres, roundingMode);
    return out;
}

void PPPRTKBase::convert(const _tarvo_data& in, double lat, double lon, _ssr_blob& out, char mode) const
{
    convertCorrectionEpoch(in, lat, lon, out, mode, m_gridList);
}

_ssr_blob PPPRTKBase::convert(const _tarvo_data& in, double lat, double lon, char mode) const
{
    _ssr_blob out = makeSsrBlob();
    out.epoch = 0;
    convert(in, lat, lon, out, mode);
    return out;
}

void PPPRTKBase::convert(
    double lat, double lon, const _tarvo_data& in, const double* elevation, double* sigma, double* bias)
{
    nanfill(sigma, MAXSAT);
    nanfill(bias, MAXSAT);
    const tarvo_integrity_t& q = in.integrity;
    const int nnets = q.nnets < 0 ? 0 : (q.nnets > TARVO_MAXNET ? TARVO_MAXNET : q.nnets);
    if (nnets == 0) return; // no quality block: no budget

    // The block lists only the networks it carries, in its own order: find
    // the place of the region's network (numbered region + 1).
    int net = 0;
    if (nnets >= 2) {
        int id = region(lat, lon);
        if (id < 0) {
            std::cerr << "PPPRTKBase::convert:: can't determine the Network ID for lat=" << lat
                      << ", lon=" << lon << std::endl;
            id = 0;
        }
        net = -1;
        for (int i = 0; i < nnets; ++i)
            if (q.nets[i] == id + 1) net = i;
        if (net < 0) return; // the block lacks that network
    }

    const int nsats = q.nsats < 0 ? 0 : (q.nsats > TARVO_MAXISAT ? TARVO_MAXISAT : q.nsats);
    for (int i = 0; i < nsats; ++i) {
        const int prn = q.sats[i];
        if (!gpsPrn(prn)) continue;
        const double sn = std::sin(elevation[prn - 1] * M_PI / 180.0);
        const double ura = q.ura[i].ura_quality_indicator;
        const double iono = q.iono[net][i].iono_quality_indicator;
        const double trop = q.trop[net].trop_quality_indicator;
        sigma[prn - 1] = 0.003 * sn * sn + ura * ura + iono * iono + trop * trop;
        bias[prn - 1] = q.ura[i].ura_bias + q.iono[net][i].iono_bias + q.trop[net].trop_bias;
    }
}

// ---------------------------------------------------------------------------
// Ephemeris selection
// ---------------------------------------------------------------------------

namespace {

void selectByIODE(const _ssr_blob& ssr, const _gnss_ephemeris_db& in, _gnss_ephemeris_db& out, _gps_blob* obs)
{
    for (auto& list : out.data)
        list.clear();
    for (int k = 0; k < MAXSAT; ++k) {
        bool matched = false;
        const bool usable = isvalid(ssr.iode[k]) && std::fabs(ssr.iode[k]) < 1e9
            && (!obs || isvalid(ssr.radial[k])) && !in.data[k].empty();
        if (usable) {
            const int iode = static_cast<int>(ssr.iode[k]);
            for (const auto& e : in.data[k]) {
                if (e.IODE != iode) continue;
                out.data[k].push_back(e);
                matched = true;
            }
        }
        if (!matched && obs) obs->C1[k] = obs->P2[k] = obs->L1[k] = obs->L2[k] = GNSS_NAN;
    }
    if (!obs) return;
    int n = 0;
    for (int k = 0; k < MAXSAT; ++k)
        if (isvalid(obs->C1[k])) obs->prn[n++] = k + 1;
    for (int k = n; k < MAXSAT; ++k)
        obs->prn[k] = 0;
    obs->nsv = n;
}

} // namespace

void PPPRTKBase::match(const _ssr_blob& ssr, const _gnss_ephemeris_db& in, _gnss_ephemeris_db& out)
{
    selectByIODE(ssr, in, out, nullptr);
}

void PPPRTKBase::match(
    const _ssr_blob& ssr, const _gnss_ephemeris_db& in, _gnss_ephemeris_db& out, _gps_blob& obs)
{
    selectByIODE(ssr, in, out, &obs);
}

void PPPRTKBase::match(const _ssr_blob&, const ndarray<double>&, ndarray<double>&) { }

void PPPRTKBase::match(const _ssr_blob&, const ndarray<double>&, ndarray<double>&, _gps_blob&) { }

} // namespace v2
} // namespace pnt
