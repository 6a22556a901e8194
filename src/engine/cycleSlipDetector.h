// Cycle-slip detection on the geometry-free carrier-phase combination, the
// sign-selection products used to carry a state vector and its covariance
// across satellite and pivot changes, and the choice of the two highest
// satellites of an epoch.
//
// CycleSlipDetector keeps, per PRN, a short ring of L2 - L1 (metres) and flags
// an epoch whose value departs from the earlier ones (the last one, or a
// quadratic fitted through them) by more than a threshold that grows with the
// age of the last valid sample. Statuses per PRN: 1 slip (or start of an arc),
// 0 no slip, -1 no value this epoch.
//
// Threads: everything here runs on the solving thread inside the estimation
// epoch; nothing locks and nothing is shared.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/pntSPPSolver.h"
#include "gnssdef.h"
#include "quorra/assert.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

// Fixed-length ring. Element k (0 the oldest, m_size - 1 the newest) is stored
// at m_data[(m_head + k) mod m_size], the index wrapped into 0..m_size-1 also
// for negative sums. Owns its storage.
template <typename T> class CircularBuffer {
public:
    int64_t m_size = 0; // slots
    int64_t m_head = 0; // storage index of the oldest slot
    T* m_data = nullptr; // m_size values (new[]), null when none

    CircularBuffer() = default;
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;
    ~CircularBuffer() { release(); }

    // (Re)allocates n slots (none for n <= 0), every one set to fill, head 0.
    void allocate(int64_t n, T fill)
    {
        release();
        m_size = n > 0 ? n : 0;
        m_data = m_size > 0 ? new T[static_cast<size_t>(m_size)] : nullptr;
        clear(fill);
    }

    // Every slot set to fill, head 0; the storage is kept.
    void clear(T fill)
    {
        m_head = 0;
        for (int64_t i = 0; i < m_size; ++i)
            m_data[i] = fill;
    }

    void release()
    {
        delete[] m_data;
        m_data = nullptr;
        m_size = 0;
        m_head = 0;
    }

    // Element k; k >= m_size is a failed assertion.
    T& operator[](int64_t index)
    {
        // clang-format off
        QASSERT(index<m_size);
        // clang-format on
        return m_data[slot(index)];
    }
    const T& operator[](int64_t index) const
    {
        // clang-format off
        QASSERT(index<m_size);
        // clang-format on
        return m_data[slot(index)];
    }

    // Advances the ring by one and stores value as the newest element,
    // overwriting the oldest. Nothing happens to a ring without slots.
    void push(T value)
    {
        if (m_size <= 0) return;
        m_head = (m_head + 1) % m_size;
        (*this)[m_size - 1] = value;
    }

private:
    int64_t slot(int64_t index) const
    {
        const int64_t s = (m_head + index) % m_size;
        return s < 0 ? s + m_size : s;
    }
};

class CycleSlipDetector {
public:
    static constexpr int SLIP = 1;
    static constexpr int NO_SLIP = 0;
    static constexpr int NO_DATA = -1;

    // Settings (the solver's values), read by init and every check.
    int m_windowSize = 10; // slots per satellite ring, epochs
    double m_maxGap = 2.0; // largest allowed age of the last valid earlier sample, epochs
    double m_thresholdBase = 0.0808748109393051; // a0, m
    double m_thresholdDecay = 0.0404374054696525; // a1, m: threshold a0 - a1 exp(age / T)
    double m_thresholdTimeConstant = 60.0; // T, epochs
    int m_minFitSamples = 4; // fewer valid earlier samples: plain difference test
    CircularBuffer<double>* m_buffers = nullptr; // 32 rings, index PRN - 1 (after init)
    int* m_status = nullptr; // 32 statuses, index PRN - 1 (after init)

    CycleSlipDetector() = default;
    CycleSlipDetector(const CycleSlipDetector&) = delete;
    CycleSlipDetector& operator=(const CycleSlipDetector&) = delete;
    ~CycleSlipDetector() { dispose(); }

    // Releases any rings and allocates 32 of m_windowSize slots (at least
    // one), every slot missing, statuses -1.
    void init();
    // Every slot missing, head 0, statuses -1, without reallocating. Nothing
    // happens before init.
    void reset();
    // Frees the rings and the statuses.
    void dispose();
    // One epoch: pushes L2[i] - L1[i] (phases in metres, NaN where missing,
    // 32 values at PRN - 1) into ring i and tests it; after a slip only the
    // newest sample stays in that ring. Returns the 32 statuses. Allocates
    // nothing; calling it before init is a failed assertion.
    const int* process(const double* L1, const double* L2);
    // Status (1, 0, -1) of a ring whose newest element was just written.
    int checkCycleSlip(CircularBuffer<double>& b);
    // Number of PRNs whose status is 1; when prns is given, those PRNs
    // (ascending, 1..32) are written into it (room for 32).
    int check(int* prns) const;

private:
    std::vector<double> m_ages; // scratch of checkCycleSlip: ages of the valid earlier samples
    std::vector<double> m_values; // and their values
};

// y = S x, where S selects (bool) or selects with a sign (int: > 0 adds,
// < 0 subtracts, 0 skips; magnitudes ignored). S is read with its
// transposition flag; x and y must hold enough elements (asserted); y is not
// resized. No multiplications.
void mmvsign(const ndarray<bool>& S, const ndarray<double>& x, ndarray<double>& y);
void mmvsign(const ndarray<int>& S, const ndarray<double>& x, ndarray<double>& y);

// out = S Q S' for S (n x c) and Q (c x c), neither transposed nor empty
// (asserted); out must already be n x n (it may be transposed). Signs as in
// mmvsign; no multiplications.
void quadsign(const ndarray<bool>& S, const ndarray<double>& Q, ndarray<double>& out);
void quadsign(const ndarray<int>& S, const ndarray<double>& Q, ndarray<double>& out);

// The two highest satellites of a single-point epoch.
class PivotManager {
public:
    int pivotPRN = 0; // highest elevation, 0 when none
    int secondPRN = 0; // second highest, 0 when none

    // Over the first nsv PRNs of spp (null: none), skipping PRNs <= 0 and
    // reading a PRN above 32 as PRN 1, keeps the highest elevation (above -90
    // degrees) in pivotPRN and the next in secondPRN; of equal elevations the
    // first listed wins.
    void process(const PNTSPPSolver::results_t* spp);
};

} // namespace v2
} // namespace pnt
