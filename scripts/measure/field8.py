#!/usr/bin/env python3
"""Field 8 of the GGA and $TARVO sentences of output logs (-o), by the
sentence's quality field: the distinct values and how many sentences carry each
(docs/measurements.md, "Output sentences").

  scripts/measure/field8.py build/demo-run/options/logs/output_*.txt
"""
import collections
import sys


def main():
    seen = collections.defaultdict(collections.Counter)
    for path in sys.argv[1:]:
        for line in open(path, errors="replace"):
            f = line.strip().split("*")[0].split(",")
            if f[0] in ("$GPGGA", "$TARVO") and len(f) > 8:
                seen[(f[0], f[6])][f[8]] += 1
    for (sentence, quality), values in sorted(seen.items()):
        print("%s quality %s: field 8 %s" % (sentence, quality,
              ", ".join("%s (%d)" % (v, n) for v, n in sorted(values.items()))))


if __name__ == "__main__":
    main()
