// Signal-delay models of the propagation path: the GPS broadcast (Klobuchar)
// ionosphere and the troposphere zenith delays and mapping functions
// (Saastamoinen, Askne-Nordius, UNB3m with the Niell mapping functions, Niell,
// Global Mapping Function).
//
// Angles are radians (latitude, longitude, elevation, azimuth, zenith
// distance), heights ellipsoidal metres, pressures and water-vapour pressures
// hPa, temperatures kelvin unless stated, delays metres. All functions are
// stateless.
#pragma once

// Ionospheric delay on L1 in metres from the broadcast coefficients alpha[4]
// and beta[4]; tow is the GPS second of week. A NaN coordinate gives NaN.
double klobuchar(
    double lat, double lon, double el, double az, double tow, const double* alpha, const double* beta);

// Zenith Klobuchar delay mapped to elevation el by the Lear mapping function.
double lear(double lat, double lon, double el, double tow, const double* alpha, const double* beta);

// Standard-atmosphere pressure (hPa) at height h: 1013.25·(1 − 2.2557e-5·h)^5.2568.
double standardatmos(double h);

// Saastamoinen zenith total delay; T in degrees Celsius, e the water-vapour pressure.
double saastamoinen(double lat, double h, double P, double T, double e);
// Saastamoinen zenith hydrostatic delay.
double saastamoinen(double lat, double h, double P);
// Saastamoinen zenith hydrostatic delay with the coefficient 0.0022768 (note
// the argument order).
double sassthyd(double P, double lat, double h);

// Askne-Nordius zenith wet delay from the water-vapour pressure e, the mean
// temperature of the water vapour Tm (K) and its decrease factor lambda.
double asknewet(double e, double Tm, double lambda);

// UNB3m: zenith delays from the UNB3m meteorology at (lat, h, doy) mapped with
// the Niell functions to elevation el. doy is the fractional day of year. Each
// output may be null. Returns zhd·hmf + zwd·wmf; NaN (and NaN outputs) for a
// NaN latitude.
double unb3m(double lat, double h, double doy, double el, double* zhd, double* hmf, double* zwd, double* wmf);

// As unb3m, but hmf and wmf are replaced by their derivatives with respect to
// the elevation (per radian); returns zhd·hmf' + zwd·wmf'.
double unb3mr(
    double lat, double h, double doy, double el, double* zhd, double* hmf, double* zwd, double* wmf);

// Niell slant delay with a zenith hydrostatic delay of 2.3·exp(−1.16e-4·h) m
// and a zenith wet delay of 0.1 m + dzwd. NaN for a NaN latitude.
double niell(double lat, double el, double h, unsigned doy, double dzwd);

// Global Mapping Function at the MJD for the zenith distance zd. Returns the
// hydrostatic factor and writes the wet factor to gmfw (required); dgmfh and
// dgmfw, when not null, receive the derivatives of both factors with respect
// to zd.
double gmf(
    double mjd, double lat, double lon, double h, double zd, double* gmfw, double* dgmfh, double* dgmfw);
