#!/usr/bin/env python3
# Flattens gpsdecode's JSON reports (standard input) into lines the NMEA tests read:
#   TPV <time or -> <lat> <lon> <altMSL> <geoidSep> <altHAE>
#   SAT <gnssid> <PRN> <el> <az> <ss>
# Missing numbers print as nan. Lines that are not JSON pass through unchanged
# (separators between the reports of several runs).
import json
import sys

for line in sys.stdin:
    line = line.strip()
    if not line.startswith("{"):
        if line:
            print(line)
        continue
    report = json.loads(line)
    if report.get("class") == "TPV":
        values = [report.get(k, float("nan")) for k in ("lat", "lon", "altMSL", "geoidSep", "altHAE")]
        print("TPV", report.get("time", "-"), *("%.9f" % v for v in values))
    elif report.get("class") == "SKY":
        for s in report.get("satellites", []):
            print("SAT", s.get("gnssid", -1), s["PRN"], "%g" % s.get("el", -1), "%g" % s.get("az", -1),
                  "%g" % s.get("ss", -1))
