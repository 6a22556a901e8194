// Navigation formulas on a sphere: great-circle and rhumb-line distances,
// bearings, intermediate and destination positions, path intersections and
// polygon areas.
//
// Latitudes, longitudes and bearings are in degrees (bearings clockwise from
// north). Distances are in the unit of the radius argument. Computed output
// latitudes are folded into [-90, 90] and longitudes into [-180, 180).
// "No result" is the unset NaN (bit pattern 0x7ff4000000000000) in both outputs.
#pragma once

#include <string>
#include <vector>

namespace geo {

// True when both latitudes and both longitudes differ by less than 2.2204e-16.
bool equal(double lat1, double lon1, double lat2, double lon2);

double wrap90(double x); // x in [-90, 90], folded back beyond (100 -> 80)
double wrap180(double x); // into [-180, 180) (180 -> -180)
double wrap360(double x); // x when 0 <= x <= 360, else into [0, 360)

// Central angle times radius. method: 's' spherical law of cosines,
// 'e' equirectangular approximation, anything else haversine.
double distance(double lat1, double lon1, double lat2, double lon2, char method, double radius);
double distance(const double* p1, const double* p2, char method, double radius); // p = {lat, lon}

double bearing(double lat1, double lon1, double lat2, double lon2); // initial, [0, 360]
double bearing(const double* p1, const double* p2);
double finalbearing(double lat1, double lon1, double lat2, double lon2);

void midpoint(double lat1, double lon1, double lat2, double lon2, double& lat, double& lon);
void midpoint(const double* p1, const double* p2, double* out);

// Position at fraction alpha in [0, 1] of the great-circle path (assertion outside).
void intermediatepoint(
    double lat1, double lon1, double lat2, double lon2, double alpha, double& lat, double& lon);
void intermediatepoint(const double* p1, const double* p2, double alpha, double* out);

void destinationpoint(
    double lat, double lon, double bearing, double distance, double& lat2, double& lon2, double radius);

// Intersection of the path from position 1 with bearing1 and the path from
// position 2 with bearing2; no result for infinitely many or ambiguous intersections.
void intersection(double lat1, double lon1, double bearing1, double lat2, double lon2, double bearing2,
    double& lat, double& lon);

// Signed distance of (lat, lon) from the great circle through the path, positive to the right.
double crosstrackdistance(
    double lat, double lon, double lat1, double lon1, double lat2, double lon2, double radius);
// Signed distance from the path's start to the foot of the perpendicular from (lat, lon).
double alongtrackdistance(
    double lat, double lon, double lat1, double lon1, double lat2, double lon2, double radius);

double maxlatitude(double lat, double bearing);

// Longitudes where the great circle through the two positions crosses the parallel lat.
void crossingparallels(
    double lat1, double lon1, double lat2, double lon2, double lat, double& lonA, double& lonB);

double rhumbdistance(double lat1, double lon1, double lat2, double lon2, double radius);
double rhumbbearing(double lat1, double lon1, double lat2, double lon2);
void rhumbdestinationpoint(
    double lat, double lon, double bearing, double distance, double& lat2, double& lon2, double radius);
void rhumbmidpoint(double lat1, double lon1, double lat2, double lon2, double& lat, double& lon);

struct LatLon {
    double lat = 0; // degrees
    double lon = 0; // degrees
    // Area enclosed by the polygon (closed or open), in the square of the radius unit.
    static double areaOf(const std::vector<LatLon>& polygon, double radius);
};

struct DMS {
    // The first number of the text, taken as degrees; 0 for an infinite or NaN value.
    // Throws std::invalid_argument("stod") when the text begins with no number.
    static double parse(const std::string& text);
};

} // namespace geo
