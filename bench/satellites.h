// The satellite count a solver benchmark states, taken from the observation
// epochs it runs on: its label ("8 satellites", or "8-9 satellites" when the
// count changes) and the mean per epoch for a counter.
#pragma once

#include <algorithm>
#include <climits>
#include <string>

#include "gnssdef.h"

class SatelliteCount {
public:
    // One observation epoch: its satellites with an observation record.
    void add(const _gnss_obs& obs)
    {
        const int n = std::max(obs.count, 0);
        m_least = std::min(m_least, n);
        m_most = std::max(m_most, n);
        m_sum += n;
        ++m_epochs;
    }
    double mean() const { return m_epochs ? m_sum / static_cast<double>(m_epochs) : 0.0; }
    std::string label() const
    {
        if (m_epochs == 0) return "no epoch";
        return (m_least == m_most ? std::to_string(m_most) : std::to_string(m_least) + "-" + std::to_string(m_most))
            + " satellites";
    }

private:
    int m_least = INT_MAX;
    int m_most = 0;
    double m_sum = 0;
    long m_epochs = 0;
};
