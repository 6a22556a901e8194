#!/usr/bin/python3
"""The report of a replayed kerlon run (scripts/demo): solutions per code,
time to first fix, horizontal and vertical errors against the truth, a picture
of the horizontal error over time, and what reached the broker and the output
port. With --check it also verifies the run and exits with 1 when a check
fails.

Reads, from the log folder of the run: the text position log pos_<stamp>.txt
(every solution: epoch, correction epoch, code, x, y, z) and the MAT-files
pos_, gpsData_, ssrData_ and ephem_<stamp>.mat (PPP-RTK solutions only).
"""

import argparse
import glob
import json
import math
import os
import sys

import numpy as np
import scipy.io

CODE_NAMES = {0: "none", 1: "SPP", 2: "C.SPP", 3: "PPP-RTK float", 4: "PPP-RTK fixed (PAR)",
              5: "PPP-RTK fixed (FAR)"}
MAT_VARIABLES = {
    "pos_": ["epoch", "ssrEpoch", "ephSize", "quality", "xyz"],
    "gpsData_": ["gpsvask"],
    "ssrData_": ["epoch", "radial", "along", "cross", "satclk", "phaseL1", "phaseL2", "iono", "trop", "iode"],
    "ephem_": ["ephems"],
}
GPS_FIELDS = ["GPSTime", "PRN_SV", "PRangeC1", "PRangeP2", "CPL1", "CPL2"]
TELEMETRY = ["advertise", "status", "satellite", "ssr", "solution", "goodbye"]
COMMANDS = ["reset", "stop", "discovery"]
CONSOLE_ORDER = ["[INFO] break loop", "kerlon::main: receiver stopped", "kerlon::main: ntrip stopped",
                 "# of points = "]

# WGS-84
A = 6378137.0
F = 1.0 / 298.257223563
E2 = F * (2.0 - F)


def geodetic(xyz):
    """Latitude and longitude (rad) of an ECEF point (m)."""
    x, y, z = xyz
    p = math.hypot(x, y)
    lat = math.atan2(z, p * (1.0 - E2))
    for _ in range(8):
        n = A / math.sqrt(1.0 - E2 * math.sin(lat) ** 2)
        h = p / math.cos(lat) - n
        lat = math.atan2(z, p * (1.0 - E2 * n / (n + h)))
    return lat, math.atan2(y, x)


def enu_rotation(xyz):
    lat, lon = geodetic(xyz)
    sl, cl, so, co = math.sin(lat), math.cos(lat), math.sin(lon), math.cos(lon)
    return np.array([[-so, co, 0.0], [-sl * co, -sl * so, cl], [cl * co, cl * so, sl]])


def load_truth(path):
    truth = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            tow, x, y, z = (float(v) for v in line.split()[:4])
            truth[int(round(tow))] = np.array([x, y, z])
    return truth


def load_positions(path):
    """[(epoch, ssrEpoch, code, xyz)] of the text position log."""
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split("\t")
            if len(parts) < 6:
                continue
            rows.append((int(parts[0]), int(parts[1]), int(parts[2]),
                         np.array([float(parts[3]), float(parts[4]), float(parts[5])])))
    return rows


def stats(values):
    v = np.abs(np.asarray(values))
    if v.size == 0:
        return None
    return math.sqrt(float(np.mean(v ** 2))), float(np.percentile(v, 95)), float(np.max(v))


def parse_mqtt(path):
    """[(topic, payload)] of a `mosquitto_sub -v` capture (payloads span lines)."""
    messages = []
    if not os.path.exists(path):
        return messages
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("tarvo/"):
                topic, _, payload = line.rstrip("\n").partition(" ")
                messages.append([topic, payload])
            elif messages:
                messages[-1][1] += "\n" + line.rstrip("\n")
    return [(t, p) for t, p in messages]


def nmea_ok(sentence):
    if not sentence.startswith("$") or "*" not in sentence:
        return False
    body, _, check = sentence[1:].partition("*")
    value = 0
    for c in body:
        value ^= ord(c)
    return check[:2].upper() == "%02X" % value


def one(pattern):
    found = sorted(glob.glob(pattern))
    return found[-1] if found else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--logs", required=True, help="log folder of the run (kerlon -k)")
    ap.add_argument("--truth", required=True, help="truth file: tow x y z per epoch")
    ap.add_argument("--mqtt", help="mosquitto_sub -v capture")
    ap.add_argument("--gga", help="datagrams received at the output port")
    ap.add_argument("--console", help="kerlon's console output")
    ap.add_argument("--png", help="picture of the horizontal error over time")
    ap.add_argument("--start", type=float, help="GPS second of week of the first receiver epoch "
                    "(default: the truth's first epoch)")
    ap.add_argument("--check", action="store_true", help="verify the run; exit 1 when a check fails")
    ap.add_argument("--title", default="", help="name of the run in the report's heading")
    ap.add_argument("--fix-limit", type=float, default=120.0, help="s after the start for the first fix")
    ap.add_argument("--horizontal-limit", type=float, default=0.10,
                    help="m: every fixed epoch lies within this horizontally")
    ap.add_argument("--horizontal-95", type=float, default=0.05,
                    help="m: 95 %% of the fixed epochs lie within this horizontally")
    ap.add_argument("--vertical-95", type=float, default=0.10,
                    help="m: 95 %% of the fixed epochs lie within this vertically")
    a = ap.parse_args()

    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    truth = load_truth(a.truth)
    start = a.start if a.start is not None else min(truth)
    pos_txt = one(os.path.join(a.logs, "pos_*.txt"))
    rows = load_positions(pos_txt) if pos_txt else []
    check(bool(rows), "no solution in the text position log")

    heading = "kerlon demo report" + (": " + a.title if a.title else "")
    print(heading)
    print("=" * len(heading))
    print("Solutions by code (text position log, %d epochs):" % len(rows))
    counts = {}
    for _, _, code, _ in rows:
        counts[code] = counts.get(code, 0) + 1
    for code in sorted(counts):
        print("  %d %-20s %6d" % (code, CODE_NAMES.get(code, "?"), counts[code]))

    fixed_rows = [r for r in rows if r[2] in (4, 5)]
    first_fix = fixed_rows[0][0] if fixed_rows else None
    if first_fix is not None:
        print("Time to first fix: %.0f s after the first receiver epoch (GPS second of week %d)"
              % (first_fix - start, first_fix))
    else:
        print("Time to first fix: no fixed solution")
    check(first_fix is not None and first_fix - start <= a.fix_limit,
          "first fix not within %.0f s of the start" % a.fix_limit)

    # Errors against the truth per solution code, and of the fixed codes together.
    errors = {}  # code or "fixed" -> ([horizontal], [vertical])
    for epoch, _, code, xyz in rows:
        t = truth.get(epoch)
        if t is None:
            continue
        enu = enu_rotation(t) @ (xyz - t)
        for group in ([code, "fixed"] if code in (4, 5) else [code]):
            e = errors.setdefault(group, ([], []))
            e[0].append(math.hypot(enu[0], enu[1]))
            e[1].append(enu[2])
    print("Errors against the truth (m), RMS / 95 % / max:")
    print()
    print("| code | epochs | horizontal RMS / 95 % / max (m) | vertical RMS / 95 % / max (m) |")
    print("|---|---|---|---|")
    table = [(code, "%d %s" % (code, CODE_NAMES.get(code, "?"))) for code in sorted(counts)]
    if 4 in counts and 5 in counts:
        table.append(("fixed", "4 and 5 together"))
    for group, label in table:
        e = errors.get(group, ([], []))
        h, v = stats(e[0]), stats(e[1])
        cells = ["%.3f / %.3f / %.3f" % x if x else "" for x in (h, v)]
        print("| %s | %d | %s | %s |" % (label, len(e[0]), cells[0], cells[1]))
    print()
    fixed = errors.get("fixed")
    if fixed:
        h, v = stats(fixed[0]), stats(fixed[1])
        print("Bounds of --check on the fixed epochs: every one within %.3f m horizontally (worst %.3f m); "
              "95 %% within %.3f m horizontally (%.3f m) and %.3f m vertically (%.3f m)"
              % (a.horizontal_limit, h[2], a.horizontal_95, h[1], a.vertical_95, stats(fixed[1])[1]))
        check(h[2] <= a.horizontal_limit,
              "a fixed epoch lies %.3f m horizontally from the truth (limit %.3f m)" % (h[2], a.horizontal_limit))
        check(h[1] <= a.horizontal_95,
              "95 %% of the fixed epochs lie within %.3f m horizontally (limit %.3f m)" % (h[1], a.horizontal_95))
        check(v[1] <= a.vertical_95,
              "95 %% of the fixed epochs lie within %.3f m vertically (limit %.3f m)" % (v[1], a.vertical_95))

    # MAT-files.
    print("MAT-files:")
    mats = {}
    for prefix, names in MAT_VARIABLES.items():
        path = one(os.path.join(a.logs, prefix + "*.mat"))
        if path is None:
            check(False, "no %s MAT-file" % prefix)
            print("  %-9s missing" % prefix)
            continue
        try:
            m = scipy.io.loadmat(path)
        except Exception as exc:  # a file scipy cannot read is a failed check
            check(False, "%s does not load: %s" % (path, exc))
            continue
        mats[prefix] = m
        present = [n for n in names if n in m]
        check(present == names, "%s lacks %s" % (path, sorted(set(names) - set(present))))
        print("  %s (%s)" % (path, ", ".join(present)))
    if "gpsData_" in mats and "gpsvask" in mats["gpsData_"]:
        fields = list(mats["gpsData_"]["gpsvask"].dtype.names or [])
        check(fields == GPS_FIELDS, "gpsvask fields %s" % fields)
    pos_mat = mats.get("pos_")
    if pos_mat is not None and "xyz" in pos_mat:
        ppp = [r for r in rows if r[2] >= 3]
        xyz = np.asarray(pos_mat["xyz"], dtype=float).reshape(-1, 3)
        quality = np.asarray(pos_mat["quality"]).ravel()
        same = len(ppp) == xyz.shape[0] and all(
            int(quality[k]) == ppp[k][2] and np.max(np.abs(xyz[k] - ppp[k][3])) <= 1e-9 for k in range(len(ppp)))
        print("  pos_ MAT-file and text log: %s (%d PPP-RTK epochs)" % ("equal" if same else "DIFFERENT", len(ppp)))
        check(same, "pos_ MAT-file differs from the text position log")
    if a.png:
        plot(rows, truth, start, a.png, a.horizontal_limit, a.horizontal_95)

    if a.mqtt:
        messages = parse_mqtt(a.mqtt)
        kinds = {k: 0 for k in TELEMETRY}
        bad = 0
        for topic, payload in messages:
            kind = topic.rsplit("/", 1)[-1]
            if kind in COMMANDS:
                continue  # sent to kerlon, not by it
            if kind in kinds:
                kinds[kind] += 1
            try:
                json.loads(payload)
            except ValueError:
                bad += 1
        print("Telemetry at the broker: " + ", ".join("%s %d" % (k, n) for k, n in kinds.items())
              + ("; %d payloads not JSON" % bad if bad else "; every payload is JSON"))
        check(all(kinds[k] > 0 for k in TELEMETRY), "telemetry missing: %s" % [k for k in TELEMETRY if not kinds[k]])
        check(bad == 0, "%d telemetry payloads are not JSON" % bad)

    if a.gga:
        text = open(a.gga, errors="replace").read() if os.path.exists(a.gga) else ""
        sentences = [s.strip() for s in text.replace("\r", "\n").split("\n") if "GGA," in s]
        valid = sum(1 for s in sentences if nmea_ok(s))
        print("GGA sentences at the output port: %d, %d with a valid checksum" % (len(sentences), valid))
        check(sentences and valid == len(sentences), "GGA sentences missing or with a bad checksum")

    if a.console:
        text = open(a.console, errors="replace").read() if os.path.exists(a.console) else ""
        at = 0
        for line in CONSOLE_ORDER:
            found = text.find(line, at)
            check(found >= 0, "console lacks %r in order" % line)
            at = found if found >= 0 else at
        print("Console: %s" % a.console)

    if a.png:
        check(os.path.exists(a.png), "no picture %s" % a.png)
        print("Picture: %s" % a.png)
    print("Logs: %s" % a.logs)
    if a.check:
        if failures:
            print("CHECKS FAILED:")
            for f in failures:
                print("  " + f)
            sys.exit(1)
        print("All checks passed.")


def plot(rows, truth, start, png, limit, limit95):
    """Horizontal error over time from the text position log: the PPP-RTK epochs
    in cm on a linear scale with the bounds of --check drawn, the single-point
    epochs in m in a panel of their own; the legend beside the plots."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    points = {}  # code -> ([t], [horizontal error m])
    for epoch, _, code, xyz in rows:
        ref = truth.get(epoch)
        if ref is None:
            continue
        enu = enu_rotation(ref) @ (xyz - ref)
        p = points.setdefault(code, ([], []))
        p[0].append(epoch - start)
        p[1].append(math.hypot(enu[0], enu[1]))
    colours = {0: "tab:gray", 1: "tab:red", 2: "tab:purple", 3: "tab:orange", 4: "tab:blue", 5: "tab:green"}
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6), gridspec_kw={"height_ratios": [3, 1]})
    ppp_max = max([max(points[c][1]) for c in (3, 4, 5) if c in points] or [0.0])
    top.set_ylim(0, max(limit * 1.2, min(ppp_max, 3 * limit) * 1.1) * 100)
    for code in (3, 4, 5):
        if code in points:
            top.scatter(points[code][0], [h * 100 for h in points[code][1]], s=8, color=colours[code],
                        label="%d %s" % (code, CODE_NAMES[code]))
    top.axhline(limit * 100, color="black", linestyle="--", linewidth=1,
                label="every fixed epoch within %.0f cm" % (limit * 100))
    top.axhline(limit95 * 100, color="gray", linestyle=":", linewidth=1,
                label="95 %% of fixed epochs within %.0f cm" % (limit95 * 100))
    top.set_ylabel("PPP-RTK horizontal error (cm)")
    top.set_title("kerlon demo: horizontal error against the truth")
    top.grid(True, alpha=0.3)
    top.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small")
    spp = [c for c in (0, 1, 2) if c in points]
    for code in spp:
        bottom.scatter(points[code][0], points[code][1], s=10, color=colours[code],
                       label="%d %s" % (code, CODE_NAMES[code]))
    if not spp:
        bottom.text(0.5, 0.5, "no single-point epochs", transform=bottom.transAxes, ha="center", va="center")
    else:
        bottom.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small")
    bottom.set_ylabel("single point (m)")
    bottom.set_xlabel("time since the first receiver epoch (s)")
    bottom.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(png, dpi=110, bbox_inches="tight")
    plt.close(fig)


if __name__ == "__main__":
    main()
