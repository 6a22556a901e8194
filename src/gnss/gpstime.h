// GPS time: calendar, absolute time (gtime), GPS week and second of week,
// UTC to GPS by the leap-second table, the system clock with an adjustable
// offset, and resolution of truncated broadcast week numbers.
#pragma once

#include "gnssdef.h"

// GPS epoch 1980-01-06 00:00:00 as a calendar vector.
extern const double gpst0[6];

// Leap seconds: rows {year, month, day, hour, minute, second, UTC - GPS (s)},
// newest first, ended by a row whose year is 0.
extern const double leaps[][7];

// Calendar vector {year, month, day, hour, minute, second} to absolute time.
// The first five values are truncated to integers; the seconds keep their
// fraction. {0, 0} when the year is outside 1970..2099, the month outside
// 1..12, or a value is not finite.
gtime epoch2time(const double* ep);

// GPS week and seconds of week to absolute GPS time. Seconds below -1e9 or
// above 1e9 (or NaN) count as 0. A negative second of week gives a negative
// fraction.
gtime gpstime2time(int week, double sec);

// Absolute GPS time to seconds of week; the week is stored when week is given.
// Truncates toward zero, so a time before the GPS epoch gives a negative second
// of week in week 0.
double time2gpstime(gtime t, int* week);

// UTC to GPS time by the leap-second table; unchanged before 1981-07-01.
gtime utc2gpstime(gtime t);

// UTC to GPS seconds of week, storing the GPS week.
double utc2gpstime(gtime t, int* week);

// t + sec, the fraction kept in [0, 1).
gtime timeadd(gtime t, double sec);

// t1 - t2 in seconds.
double timediff(gtime t1, gtime t2);

// Current UTC from the system clock (millisecond resolution) plus the offset
// set by timeset.
gtime timeget();

// Makes timeget return t from now on (adjusts the clock offset).
void timeset(gtime t);

// Millisecond tick of the system, wrapping after 2^32 ms.
int tickget();

// Full GPS week from a 10-bit broadcast week: the week congruent modulo 1024
// nearest to the current GPS week of the clock (counted as at least 1560).
int adjustgpsweek(int week);

// week * 604800 + tow.
double gpstime2seconds(int week, double tow);
double gpstime2seconds(const _grawtime& t);

// Week-wrap handling of GPS seconds of week.
//
// towfold: a difference of two seconds of week brought into +-302400 s by
// adding or subtracting 604800 s once.
double towfold(double dt);

// towunwrap: a counted 604800 s more when it is below 50 and b exceeds 604749
// (a belongs to the week after b's); otherwise a.
double towunwrap(double a, double b);

// Week-wrap aware comparison of two seconds of week: -1 when a is earlier than
// b, 0 when equal, 1 when later; a value below 50 counts 604800 more when the
// other exceeds 604749.
int towcmp(double a, double b);
