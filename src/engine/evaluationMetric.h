// Running accuracy figure of positions against a known position: horizontal
// and height errors per evaluation and their root mean squares over all
// evaluations of the object's life.
//
// Positions ECEF metres; errors metres. Not locked: its owner's thread only.
#pragma once

#include <array>
#include <cstdint>

#include "gnss/frames.h"

namespace pnt {
namespace v2 {

class EvaluationMetric {
public:
    uint64_t m_samples = 0; // evaluated positions
    double m_sumHorizontal = 0.0; // sum of squared horizontal errors, m^2
    double m_sumHeight = 0.0; // sum of squared height errors, m^2
    double m_reference[3] = { 0, 0, 0 }; // ECEF reference of the one-argument eval, m

    // {horizontal error (great-circle distance of the geodetic positions),
    // height error (estimate - reference), east, north (of estimate -
    // reference at the reference)}, and the squares added to the sums.
    std::array<double, 4> eval(const double* estimate, const double* reference);
    std::array<double, 4> eval(const vec3_t<double>& estimate, const vec3_t<double>& reference);
    std::array<double, 4> eval(const vec3_t<double>& estimate);

    // {horizontal RMS, height RMS, 0, 0}; four zeros and
    // "EvaluationMetric::mse: m_samples=0" on standard error before any
    // evaluation.
    std::array<double, 4> mse() const;
};

} // namespace v2
} // namespace pnt
