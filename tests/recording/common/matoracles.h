// Independent readers of the result MAT-files: SciPy (scipy.io.whosmat and
// loadmat through /usr/bin/python3) and Octave (octave-cli load), both through
// the dump scripts of the MAT-file tests, which print one line per array:
//   <indent><name> <class> <M>x<N> : <values, column-major, %.17g, nan>
// and for a struct "<name> struct <M>x<N> fields a,b" followed by its field
// arrays, indented, named "-".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/tempdir.h"

namespace kerlon::test {

// One array of a dump.
struct MatVar {
    int indent = 0;
    std::string name;
    std::string cls;
    int rows = 0, cols = 0;
    std::string fields; // struct field names, comma-separated
    std::vector<double> values; // column-major
    double at(int i, int j) const { return values.at(static_cast<size_t>(j) * rows + i); }
};

inline const std::string& dumpScripts()
{
    static const std::string folder = KERLON_SOURCE_DIR "/tests/recording/matfile/";
    return folder;
}

// SciPy's dump of a file; the script also checks that whosmat and loadmat
// agree on every name, class and shape.
inline CommandRun scipyDump(const std::string& path)
{
    return runCommand("/usr/bin/python3 " + dumpScripts() + "matoracle.py dump '" + path + "' 2>/dev/null");
}

inline CommandRun octaveDump(const std::string& path)
{
    return runCommand(
        "octave-cli -q --no-init-file " + dumpScripts() + "matoracle.m dump '" + path + "' 2>/dev/null");
}

// A MAT-file's bytes without its 116-byte header text, which holds the time
// of writing.
inline std::string afterHeaderText(const std::string& bytes)
{
    return bytes.size() < 116 ? std::string() : bytes.substr(116);
}

// The number of variables Octave loads from a file, as it prints it ("0\n"
// for a file holding only the header); empty when Octave fails.
inline std::string octaveVariableCount(const std::string& path)
{
    const CommandRun r = runCommand(
        "octave-cli -q --no-init-file --eval \"load('" + path + "'); disp(numel(who))\" 2>/dev/null");
    return r.status == 0 ? r.out : std::string();
}

inline std::vector<MatVar> parseDump(const std::string& text)
{
    std::vector<MatVar> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        MatVar v;
        while (v.indent < static_cast<int>(line.size()) && line[v.indent] == ' ')
            ++v.indent;
        std::istringstream is(line.substr(v.indent));
        std::string shape, word;
        is >> v.name >> v.cls >> shape;
        const size_t x = shape.find('x');
        v.rows = std::atoi(shape.substr(0, x).c_str());
        v.cols = std::atoi(shape.substr(x + 1).c_str());
        while (is >> word) {
            if (word == ":") continue;
            if (word == "fields") {
                is >> v.fields;
                continue;
            }
            v.values.push_back(std::strtod(word.c_str(), nullptr));
        }
        out.push_back(v);
    }
    return out;
}

// "name class RxC" of every array, in order, one per line.
inline std::string layout(const std::vector<MatVar>& vars)
{
    std::string s;
    for (const auto& v : vars)
        s += std::string(v.indent, ' ') + v.name + " " + v.cls + " " + std::to_string(v.rows) + "x"
            + std::to_string(v.cols) + (v.fields.empty() ? "" : " " + v.fields) + "\n";
    return s;
}

} // namespace kerlon::test
