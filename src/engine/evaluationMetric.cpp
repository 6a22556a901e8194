// Accuracy figure of positions against a known position.
#include "engine/evaluationMetric.h"

#include <cmath>
#include <iostream>

namespace pnt {
namespace v2 {

// The geodetic pair gives the horizontal and height errors, the ECEF difference gives east and
// north. Only the first two enter the sums, which is why mse returns zeros in its last two places.
// Both other overloads end here, so a call counts as one sample.
std::array<double, 4> EvaluationMetric::eval(const double* estimate, const double* reference)
{
    double llaEstimate[3], llaReference[3], enu[3];
    xyz2lla(estimate, llaEstimate);
    xyz2lla(reference, llaReference);
    const double horizontal = lldistm(llaEstimate, llaReference, nullptr);
    const double height = llaEstimate[2] - llaReference[2];
    xyz2enu(estimate, reference, enu);
    ++m_samples;
    m_sumHorizontal += horizontal * horizontal;
    m_sumHeight += height * height;
    return { horizontal, height, enu[0], enu[1] };
}

std::array<double, 4> EvaluationMetric::eval(const vec3_t<double>& estimate, const vec3_t<double>& reference)
{
    const double e[3] = { estimate.x, estimate.y, estimate.z };
    const double r[3] = { reference.x, reference.y, reference.z };
    return eval(e, r);
}

// m_reference must be set beforehand; its default is the ECEF origin.
std::array<double, 4> EvaluationMetric::eval(const vec3_t<double>& estimate)
{
    const double e[3] = { estimate.x, estimate.y, estimate.z };
    return eval(e, m_reference);
}

std::array<double, 4> EvaluationMetric::mse() const
{
    if (m_samples == 0) {
        std::cerr << "EvaluationMetric::mse: m_samples=0" << std::endl;
        return { 0.0, 0.0, 0.0, 0.0 };
    }
    // Horizontal errors of 3 m and 4 m give sqrt((9 + 16) / 2), about 3.54 m.
    const double n = static_cast<double>(m_samples);
    return { std::sqrt(m_sumHorizontal / n), std::sqrt(m_sumHeight / n), 0.0, 0.0 };
}

} // namespace v2
} // namespace pnt
