// Dual-frequency cycle-slip detector of the legacy engine and its per-satellite
// ring buffers.
//
// The detector keeps, per PRN, the last m_window values of the difference of
// two phase observables (second - first, in the unit they are given in: the
// legacy driver feeds L2 - L1 in metres) and flags an epoch whose value departs
// from the prediction of the earlier ones by more than a threshold that grows
// with the gap. Used on the solving thread only; nothing here locks.
#pragma once

#include <cstdint>
#include <limits>

#include "quorra/assert.h"

namespace pnt {
namespace v1 {

// Fixed-length ring of doubles. Logical element 0 is the oldest, m_size - 1
// the newest; a missing value is NaN. Owns its storage.
template <typename T> class CircularBuffer {
public:
    int64_t m_size = 0; // elements, fixed after allocate
    int64_t m_head = 0; // storage index of the oldest element
    T* m_data = nullptr; // m_size elements

    CircularBuffer() = default;
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;
    ~CircularBuffer() { delete[] m_data; }

    // (Re)allocates n elements, all NaN, head 0.
    void allocate(int64_t n)
    {
        delete[] m_data;
        m_size = n > 0 ? n : 0;
        m_data = m_size > 0 ? new T[m_size] : nullptr;
        clear();
    }

    // Every element NaN, head 0.
    void clear()
    {
        m_head = 0;
        for (int64_t i = 0; i < m_size; ++i)
            m_data[i] = std::numeric_limits<T>::quiet_NaN();
    }

    // Logical element index (0 oldest); index >= m_size is a failed assertion.
    T& operator[](int64_t index)
    {
        // clang-format off
        QASSERT(index<m_size);
        // clang-format on
        return m_data[storage(index)];
    }
    const T& operator[](int64_t index) const
    {
        // clang-format off
        QASSERT(index<m_size);
        // clang-format on
        return m_data[storage(index)];
    }

    // Advances the ring by one and writes value as the newest element,
    // overwriting the oldest.
    void push(T value)
    {
        if (m_size <= 0) return;
        m_head = (m_head + 1) % m_size;
        (*this)[m_size - 1] = value;
    }

private:
    int64_t storage(int64_t index) const
    {
        int64_t s = index + m_head;
        if (s < 0) s += m_size;
        return s % m_size;
    }
};

// Status values of CycleSlipDetector (per PRN).
enum cycle_slip_status_t {
    SLIP_NO_VALUE = -1, // no value this epoch
    SLIP_NONE = 0,
    SLIP_DETECTED = 1, // slip, or start of a new arc
};

class CycleSlipDetector {
public:
    static constexpr int NSAT = 32; // rings, indexed PRN - 1

    // Settings, written before init.
    unsigned m_window = 10; // ring length, epochs (1..33)
    double m_maxGap = 2; // largest accepted gap to the last valid earlier value, epochs
    double m_thresholdMax = 0.0808748109393051; // a0, in the unit of the values (m)
    double m_thresholdDecay = 0.0404374054696525; // a1: threshold a0 - a1 * exp(-gap / T)
    double m_timeConstant = 60; // T, epochs
    int m_minFitPoints = 4; // fewest valid earlier values for the quadratic prediction

    CircularBuffer<double>* m_buffers = nullptr; // NSAT rings, after init
    int* m_status = nullptr; // NSAT statuses, after init

    CycleSlipDetector() = default;
    CycleSlipDetector(const CycleSlipDetector&) = delete;
    CycleSlipDetector& operator=(const CycleSlipDetector&) = delete;
    ~CycleSlipDetector() { dispose(); }

    // (Re)allocates the rings (m_window values each, NaN) and the statuses
    // (-1). A window outside 1..33 is a failed assertion.
    void init();
    // Empties every ring; every status -1.
    void reset();
    // Releases the rings and statuses.
    void dispose();
    // Pushes second[i] - first[i] into the ring of PRN i + 1 for all 32 PRN
    // indexes (NaN where either is absent), tests each ring and returns the
    // 32 statuses. After a slip only the newest value stays in its ring. The
    // detector must have been initialised.
    int* process(const double* first, const double* second);
    // Status of a ring whose newest element was just written.
    int checkCycleSlip(CircularBuffer<double>& ring);
    // Number of PRNs with status 1; when out is given, those PRNs in
    // ascending order (at most 32).
    int check(int* out) const;
};

} // namespace v1
} // namespace pnt
