// JSON reader, its value conversions, the writer and the pattern extractors on
// arbitrary text. The first byte chooses the length of a key taken from the
// following bytes. On short texts the extractors are compared with the regular
// expressions they stand for.
#include "fuzz_quiet.h"
#include "io/json.h"
#include "support/jsonpatterns.h"

#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace oracle = kerlon::test::jsonpatterns;

// The patterns of the last keys seen: building them is slow.
const oracle::KeyPatterns& patterns(const std::string& key)
{
    static std::map<std::string, oracle::KeyPatterns> cache;
    if (cache.size() > 512) cache.clear();
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, oracle::KeyPatterns(key)).first;
    return it->second;
}

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void convertAll(JsonValue v)
{
    v.integral();
    v.floating();
    v.boolean();
    v.object();
    v.toBool();
    if (v.array()) {
        v.toBoolArray();
        // The numeric conversions throw the standard conversion exceptions on a
        // piece without a leading number or out of range; nothing else.
        for (int kind = 0; kind < 4; ++kind) {
            try {
                if (kind == 0) v.toDoubleArray();
                if (kind == 1) v.toFloatArray();
                if (kind == 2) v.toIntArray();
                if (kind == 3) v.toLongArray();
            } catch (const std::invalid_argument&) {
            } catch (const std::out_of_range&) {
            }
        }
        v.toStringArray();
        v.toArrayStringArray();
        v.toObjectStringArray();
        for (const auto& inner : v.toArrayArray())
            inner.toStringArray();
        for (const auto& o : v.toObjectArray())
            o.jsonify();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    QuietStreams quiet; // the parser's reports

    const size_t keyLength = std::min<size_t>(data[0] % 8, size - 1);
    const std::string key(reinterpret_cast<const char*>(data) + 1, keyLength);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + keyLength, size - 1 - keyLength);

    MicaJson json(text);
    json.describe();
    for (const auto& kv : json.m_values)
        convertAll(kv.second);
    json.jsonify();
    MicaJson writer;
    writer.addObject("a", json);
    writer.addArray("b", { json, writer }, true);
    MicaJson(writer.jsonify()); // what the writer wrote reads back without a fault

    const std::string s = MicaJson::extractString(text, key), n = MicaJson::extractNumber(text, key),
                      b = MicaJson::extractBool(text, key), a = MicaJson::extractArray(text, key),
                      o = MicaJson::extractObject(text, key);
    const auto numbers = MicaJson::extractNumberFromArray(text);
    const auto strings = MicaJson::extractStringFromArray(text);
    // The typed extractors throw "not a value" / "not a boolean" or the
    // standard conversion exceptions; nothing else.
    try {
        MicaJson::extractNumericArray<double>(text, key);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    try {
        MicaJson::extractNumericValue<int>(text, key);
    } catch (const char*) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    try {
        MicaJson::extractBoolValue(text, key);
    } catch (const char*) {
    }

    if (text.size() <= 200) {
        const auto& p = patterns(key);
        check(s == oracle::first(text, p.string));
        check(n == oracle::first(text, p.number));
        check(b == oracle::first(text, p.boolean));
        check(a == oracle::first(text, p.array));
        check(o == oracle::first(text, p.object));
        check(numbers == oracle::all(text, oracle::numberRun()));
        check(strings == oracle::all(text, oracle::stringRun()));
    }

    return 0;
}
