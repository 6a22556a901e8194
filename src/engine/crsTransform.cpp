// ITRF2014 -> KGD2002 Helmert transformation at the date of an epoch.
#include "engine/crsTransform.h"

#include <iostream>

#include "gnss/frames.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

namespace {

// The rates multiply the days counted from this date, so moving it requires every value of both
// sets to be restated at the new date.
constexpr double REFERENCE_MJD = 59580.0; // 2022-01-01, the date of both parameter sets

// One built-in parameter set: values at the reference date and rates per day
// (the published per-year rates divided by 365.25).
struct ParameterSet {
    double translation[3]; // m
    double rotation[3]; // rad
    double scale;
    double translationRate[3]; // m/day
    double rotationRate[3]; // rad/day
    double scaleRate; // 1/day
};

// Set 0 (the solver's): Rx, Ry, Rz 9.72026, 29.43338, -30.73175 mas, scale
// -36.66 ppb; rates -0.03531, 0.00428, -0.018 m/yr, 0.4860068, 1.471651,
// -1.5365685 mas/yr, -1.8329 ppb/yr.
constexpr ParameterSet SET0 = {
    { -0.706, 0.086, -0.36 },
    { 4.712515031941779e-08, 1.4269705305295796e-07, -1.4899172844437986e-07 },
    -3.666e-08,
    { -9.66735112936345e-05, 1.1718001368925393e-05, -4.928131416837782e-05 },
    { 6.450999199240686e-12, 1.953392302857029e-11, -2.039560385385238e-11 },
    -5.018206707734428e-12,
};

// Set 1: Rx, Ry, Rz 5.44748, 15.31466, -15.83695 mas, scale -14.84 ppb;
// rates -0.00037, 0.00645, -0.00785 m/yr, 0.2723707, 0.7657234, -0.7918375
// mas/yr, -0.7419 ppb/yr.
constexpr ParameterSet SET1 = {
    { -0.074, 0.129, -0.158 },
    { 2.641012831570575e-08, 7.424756689540966e-08, -7.677970027047667e-08 },
    -1.484e-08,
    { -1.0130047912388775e-06, 1.7659137577002052e-05, -2.1492128678986995e-05 },
    { 3.6153057274026315e-12, 1.0163810548000266e-11, -1.0510435406312725e-11 },
    -2.031211498973306e-12,
};

// R3(rz) R2(ry) R1(rx) into M.
void rotation321(const double* R, double* M)
{
    // R1 stands rightmost and acts on the vector first. Rotations about different axes do not
    // commute, and helmert7Inv undoes helmert7 because both take M from here.
    double R1[9], R2[9], R3[9], R32[9];
    rotatem(R1, R[0], 0, 'r');
    rotatem(R2, R[1], 1, 'r');
    rotatem(R3, R[2], 2, 'r');
    matmulnn(R3, 3, 3, R2, 3, 3, R32);
    matmulnn(R32, 3, 3, R1, 3, 3, M);
}

} // namespace

// process reads only the copies made here, so a new m_parameterSet takes effect at the next init,
// a new m_transformMethod at the next process.
void CRSTransform::init()
{
    const ParameterSet& p = m_parameterSet == 0 ? SET0 : SET1;
    m_referenceMJD = REFERENCE_MJD;
    for (int i = 0; i < 3; ++i) {
        m_translation[i] = p.translation[i];
        m_rotation[i] = p.rotation[i];
        m_translationRate[i] = p.translationRate[i];
        m_rotationRate[i] = p.rotationRate[i];
    }
    m_scale = p.scale;
    m_scaleRate = p.scaleRate;
}

const double* CRSTransform::process(const double* position, double mjd)
{
    // Negative before the reference date, which extrapolates backwards. For example, mjd 59945
    // gives 365 days, and Tx of set 0 becomes -0.706 - 9.66735e-5 x 365 = -0.7413 m.
    const double dt = mjd - m_referenceMJD; // days
    double T[3], R[3];
    for (int i = 0; i < 3; ++i) {
        T[i] = m_translation[i] + m_translationRate[i] * dt;
        R[i] = m_rotation[i] + m_rotationRate[i] * dt;
    }
    const double s = m_scale + m_scaleRate * dt;
    switch (m_transformMethod) {
    case HELMERT7_LINEAR:
        helmert7Linear(position, T, R, s);
        break;
    case HELMERT7:
        helmert7(position, T, R, s);
        break;
    case HELMERT7_INV:
        helmert7Inv(position, T, R, s);
        break;
    case HELMERT7_ALTA:
        helmert7Alta(position, T, R, s);
        break;
    default:
        std::cerr << "CRSTransform::process:: unknown option" << std::endl;
        return nullptr;
    }
    // This points at the member array, so a caller that keeps a result must copy it before the
    // next transformation.
    return m_transformed;
}

void CRSTransform::helmert7Linear(const double* X, const double* T, const double* R, double s)
{
    const double rx = R[0], ry = R[1], rz = R[2];
    // First-order form of the rotation in helmert7: sines become the angles, cosines 1, products
    // of angles 0. With angles near 1.5e-7 rad the dropped terms are about 2e-14, some 1e-7 m at
    // the Earth's radius.
    const double M[9] = { 1.0, rz, -ry, -rz, 1.0, rx, ry, -rx, 1.0 };
    const double x[3] = { X[0], X[1], X[2] };
    double y[3];
    // The product is complete in the local y before m_transformed is written, which keeps a call
    // with X equal to m_transformed correct.
    matmulmv(M, 3, 3, x, y);
    for (int i = 0; i < 3; ++i)
        m_transformed[i] = (1.0 + s) * y[i] + T[i];
}

void CRSTransform::helmert7(const double* X, const double* T, const double* R, double s)
{
    double M[9], y[3];
    const double x[3] = { X[0], X[1], X[2] };
    rotation321(R, M);
    matmulmv(M, 3, 3, x, y);
    for (int i = 0; i < 3; ++i)
        m_transformed[i] = (1.0 + s) * y[i] + T[i];
}

void CRSTransform::helmert7Inv(const double* X, const double* T, const double* R, double s)
{
    double M[9], y[3];
    // Takes the steps of helmert7 backwards: translation off first, then the rotation by its
    // transpose, then the scale. It restores a position only with the same parameters, so through
    // process only at the same mjd.
    const double d[3] = { X[0] - T[0], X[1] - T[1], X[2] - T[2] };
    rotation321(R, M);
    matmultn(M, 3, 3, d, 3, 1, y); // M' d
    for (int i = 0; i < 3; ++i)
        m_transformed[i] = y[i] / (1.0 + s);
}

void CRSTransform::helmert7Alta(const double* X, const double* T, const double* R, double s)
{
    const double rx = R[0], ry = R[1], rz = R[2];
    // The angles enter with the opposite sign to helmert7Linear, so a parameter set fits one
    // convention only. For X = (6378137, 0, 0) and ry = 1.427e-7 the rotation moves z by -0.91 m
    // here and by +0.91 m there. The scale sits on the diagonal alone; its product with the angles
    // is dropped.
    const double M[9] = { 1.0 + s, -rz, ry, rz, 1.0 + s, -rx, -ry, rx, 1.0 + s };
    const double x[3] = { X[0], X[1], X[2] };
    double y[3];
    matmulmv(M, 3, 3, x, y);
    for (int i = 0; i < 3; ++i)
        m_transformed[i] = y[i] + T[i];
}

} // namespace v2
} // namespace pnt
