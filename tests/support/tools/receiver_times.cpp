// kerlon_receiver_times: one run of the PPP-RTK solver over a noiseless
// simulated run at 1 Hz (or --rate) from 2021-04-28 19:00, the correction and receiver
// epochs reaching it as the program takes them (support/receiver_runs.h), with
// the receiver's epochs changed as a field gives them; prints what came of the
// receiver's own epochs.
//
// Usage:
//   kerlon_receiver_times [--seconds N] [--rate HZ] [--cadence S] [--async] [--lag S] [--jitter S] [--seed N]
//                         [--redate AT COUNT BY] [--silence FROM COUNT]... [--silences N MIN MAX]
//                         [--link-down] [--late-before] [--jump AT BY] [--again FROM COUNT [AFTER]]
//                         [--corr-redate AT COUNT BY] [--no-corrections]
//
//   --seconds N           the run's length (default 450: 450 epochs at 1 Hz)
//   --rate HZ             receiver epochs a second (1, 2, 5 or 10; default 1)
//   --cadence S           a correction epoch every S s (default 1)
//   --async               solveAsync instead of solveSync
//   --lag S               each correction epoch S s before its receiver epoch
//                         (negative: after it)
//   --jitter S            each correction epoch 0 to S s later still (seeded by --seed)
//   --redate AT COUNT BY  the receiver epochs AT to AT + COUNT - 1 (indices) sent
//                         in their places with their times moved BY s
//   --silence FROM COUNT  the receiver epochs FROM to FROM + COUNT - 1 not sent
//   --silences N MIN MAX  N silences of MIN to MAX s at random (seeded by
//                         --seed), from 40 s on, at least 30 s apart
//   --link-down           the correction epochs of the silences' seconds lost too
//   --late-before         the epoch before each silence handed over with the
//                         first after it (a NovAtel receiver)
//   --jump AT BY          from the receiver epoch AT (index) on, both streams
//                         tagged BY s later (negative: a replay started again)
//   --again FROM COUNT [AFTER]
//                         the receiver epochs FROM to FROM + COUNT - 1 sent again:
//                         all at once just before the epoch FROM + COUNT, or
//                         each AFTER s after its first sending
//   --corr-redate AT COUNT BY
//                         the correction epochs of the seconds AT to AT + COUNT - 1
//                         sent with their times moved BY s
//   --no-corrections      no correction epoch at all
//
// Prints one line: the receiver's own epochs sent (those not re-dated) and of
// them solved and PPP-RTK (codes 3 to 5), the solutions written (every epoch,
// a re-dated one too), whether they were written in time order, each once, and
// the filter restarts ("reset interval"); with --jump, the first epoch solved
// from AT on (epochs after AT) and the epochs from AT on not solved; with a run
// of re-dated epochs, the own epochs after it not solved. Exit status 1 on a
// bad argument.
#include "support/receiver_runs.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace runs = kerlon::test::runs;
namespace sim = kerlon::test::sim;

namespace {

int usage(const char* why)
{
    std::fprintf(stderr, "kerlon_receiver_times: %s\n(usage in tests/support/tools/receiver_times.cpp)\n", why);
    return 1;
}

bool number(const char* text, long& out)
{
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end && end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    long seconds = 450, cadence = 1, seed = 1, rate = 1;
    long random[3] = { 0, 0, 0 };
    runs::Changes c;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto take = [&](int n, long* out) {
            if (i + n >= argc) return false;
            for (int k = 0; k < n; ++k)
                if (!number(argv[++i], out[k])) return false;
            return true;
        };
        long v[3];
        if (a == "--async") {
            c.async = true;
        } else if (a == "--no-corrections") {
            c.noCorrections = true;
        } else if (a == "--rate" && take(1, v) && (v[0] == 1 || v[0] == 2 || v[0] == 5 || v[0] == 10)) {
            rate = v[0];
        } else if (a == "--jump" && take(2, v) && v[0] >= 1) {
            c.jumpAt = static_cast<int>(v[0]);
            c.jumpBy = static_cast<int>(v[1]);
        } else if (a == "--again" && take(2, v) && v[0] >= 0 && v[1] >= 1) {
            for (long e = v[0]; e < v[0] + v[1]; ++e)
                c.again.push_back(static_cast<int>(e));
            c.againAt = static_cast<int>(v[0] + v[1]);
            if (i + 1 < argc && number(argv[i + 1], v[2])) {
                if (v[2] < 1) return usage("bad argument --again");
                ++i;
                c.againAt = -1;
                c.againAfter = static_cast<int>(v[2]);
            }
        } else if (a == "--corr-redate" && take(3, v) && v[0] >= 0 && v[1] >= 1) {
            c.redateFrom = static_cast<int>(v[0]);
            c.redateCount = static_cast<int>(v[1]);
            c.redateBy = static_cast<int>(v[2]);
        } else if (a == "--link-down") {
            c.linkDown = true;
        } else if (a == "--late-before") {
            c.lateBefore = true;
        } else if (a == "--seconds" && take(1, v) && v[0] >= 60) {
            seconds = v[0];
        } else if (a == "--cadence" && take(1, v) && v[0] >= 1) {
            cadence = v[0];
        } else if (a == "--lag" && take(1, v)) {
            c.lag = static_cast<int>(v[0]);
        } else if (a == "--jitter" && take(1, v) && v[0] >= 0) {
            c.jitter = static_cast<int>(v[0]);
        } else if (a == "--seed" && take(1, v) && v[0] >= 0) {
            seed = v[0];
        } else if (a == "--redate" && take(3, v) && v[0] >= 0 && v[1] >= 1) {
            c.rxAt = static_cast<int>(v[0]);
            c.rxCount = static_cast<int>(v[1]);
            c.rxBy = static_cast<int>(v[2]);
        } else if (a == "--silence" && take(2, v) && v[0] >= 1 && v[1] >= 1) {
            c.silences.push_back({ static_cast<int>(v[0]), static_cast<int>(v[1]) });
        } else if (a == "--silences" && take(3, random) && random[0] >= 1 && random[1] >= 1 && random[2] >= random[1]) {
        } else {
            return usage(("bad argument " + a).c_str());
        }
    }
    c.seed = static_cast<unsigned>(seed);
    std::mt19937 gen(c.seed);
    for (long from = 40, n = 0; n < random[0]; ++n) {
        const int count = std::uniform_int_distribution<int>(static_cast<int>(random[1]), static_cast<int>(random[2]))(gen);
        c.silences.push_back({ static_cast<int>(from), count });
        from += 30 + count;
    }
    const char* const intervals[] = { "", "1", "0.5", "", "", "0.2", "", "", "", "", "0.1" };
    sim::Scenario sc = sim::Scenario::parse("mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration "
        + std::to_string(seconds) + "\ninterval " + intervals[rate] + "\ncorrections " + std::to_string(cadence)
        + "\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    const sim::Simulator s(sc);
    const runs::ProgramRun r = runs::runProgram(s, sc, c);
    long own = 0, solved = 0, ppprtk = 0;
    for (size_t k = 0; k < r.codes.size(); ++k) {
        const long e = static_cast<long>(k);
        if (c.silent(e) || (e >= c.rxAt && e < c.rxAt + c.rxCount)) continue;
        ++own;
        solved += r.codes[k] >= 0;
        ppprtk += r.codes[k] >= pnt::v2::SOL_PPPRTK_FLOAT;
    }
    std::printf("own epochs %ld: solved %ld, PPP-RTK %ld; written %d, %s; restarts %d", own, solved, ppprtk,
        r.written, r.inTimeOrderOnce() ? "in time order, each once" : "NOT in time order or not once", r.restarts);
    if (c.jumpAt >= 0) {
        const size_t at = static_cast<size_t>(c.jumpAt);
        std::printf("; from the jump: first solved +%zu, unsolved %ld, times written twice %d",
            r.firstSolvedFrom(at) - at, r.unsolved(at, r.codes.size()), r.writtenTwice);
    }
    if (c.rxAt >= 0) {
        const size_t after = static_cast<size_t>(c.rxAt + c.rxCount);
        std::printf("; after the run: unsolved %ld", r.unsolved(after, r.codes.size()));
    }
    std::printf("\n");
    return 0;
}
