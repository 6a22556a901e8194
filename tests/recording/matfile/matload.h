// Loading a MAT-file in a test: the arrays (owned) and what the reader printed.
#pragma once

#include "recording/matfile/matfile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace matload {

// Loads a MAT-file while standard output and error are captured, and returns its arrays in owning
// pointers next to the captured text. loadFile wraps each raw pointer from the reader in an Owned,
// so destroying a Loaded releases its arrays through tmxRelease. The pointers from operator[] and
// raw() are borrowed and must not outlive the Loaded.
struct Releaser {
    void operator()(_tmxArray* a) const { tmxRelease(a); }
};
using Owned = std::unique_ptr<_tmxArray, Releaser>;

struct Loaded {
    std::vector<Owned> arrays;
    std::string out; // standard output while loading
    std::string err; // standard error while loading
    _tmxArray* operator[](size_t k) const { return arrays.at(k).get(); }
    std::vector<_tmxArray*> raw() const
    {
        std::vector<_tmxArray*> r;
        for (const auto& a : arrays)
            r.push_back(a.get());
        return r;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        for (const auto& a : arrays)
            n.push_back(a->name ? a->name : "");
        return n;
    }
};

inline Loaded loadFile(const std::string& path)
{
    Loaded r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the MATFile before the captures are read, so text printed on
        // closing would be included.
        MATFile f(path, std::ios_base::in);
        for (_tmxArray* a : f.load())
            r.arrays.emplace_back(a);
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

} // namespace matload
