// Fourteen-parameter Helmert transformation of ECEF positions from the frame
// of the corrections (ITRF2014) into the national datum KGD2002 at the date of
// an epoch: translations, rotations and scale difference given at a reference
// date with their daily rates.
//
// Units: metres, radians, dimensionless scale (1e-9 = 1 ppb); rates per day;
// dates are modified Julian dates (GPS time).
//
// Threads: configured once by its owner; process runs on the solving thread
// and overwrites m_transformed.
#pragma once

namespace pnt {
namespace v2 {

class CRSTransform {
public:
    // Methods of m_transformMethod.
    enum { HELMERT7_LINEAR = 0, HELMERT7 = 1, HELMERT7_INV = 2, HELMERT7_ALTA = 3 };

    int m_parameterSet = 0; // 0 the first built-in set, any other value the second
    int m_transformMethod = HELMERT7_ALTA;
    double m_referenceMJD = 0.0; // reference date of the parameters (init: 59580.0)
    double m_translation[3] = { 0, 0, 0 }; // Tx, Ty, Tz at the reference date, m
    double m_rotation[3] = { 0, 0, 0 }; // Rx, Ry, Rz at the reference date, rad
    double m_scale = 0.0; // scale difference at the reference date
    double m_translationRate[3] = { 0, 0, 0 }; // m/day
    double m_rotationRate[3] = { 0, 0, 0 }; // rad/day
    double m_scaleRate = 0.0; // 1/day
    double m_transformed[3] = { 0, 0, 0 }; // result of the last transformation, ECEF m

    // Stores the reference date and the fourteen values of m_parameterSet;
    // the set and the method are left as they are.
    void init();

    // The position (ECEF m) transformed at the date mjd with the parameters of
    // that date (reference values plus rates times mjd - m_referenceMJD), by
    // m_transformMethod. Returns m_transformed, or null for an unknown method
    // ("CRSTransform::process:: unknown option" on standard error;
    // m_transformed unchanged).
    const double* process(const double* position, double mjd);

    // X transformed with translations T (m), rotations R = (rx, ry, rz)
    // (rad) and scale difference s into m_transformed. R1, R2, R3 are the
    // elementary rotations about the first, second and third axis.
    //   helmert7Linear: (1 + s) [[1, rz, -ry], [-rz, 1, rx], [ry, -rx, 1]] X + T
    //   helmert7:       (1 + s) R3(rz) R2(ry) R1(rx) X + T
    //   helmert7Inv:    (R3(rz) R2(ry) R1(rx))' (X - T) / (1 + s), the inverse of helmert7
    //   helmert7Alta:   [[1 + s, -rz, ry], [rz, 1 + s, -rx], [-ry, rx, 1 + s]] X + T
    // X may be m_transformed.
    void helmert7Linear(const double* X, const double* T, const double* R, double s);
    void helmert7(const double* X, const double* T, const double* R, double s);
    void helmert7Inv(const double* X, const double* T, const double* R, double s);
    void helmert7Alta(const double* X, const double* T, const double* R, double s);
};

} // namespace v2
} // namespace pnt
