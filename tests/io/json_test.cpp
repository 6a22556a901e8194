/*
 * Checks MicaJson and JsonValue from three sides: reading text into m_values, writing m_entries
 * back as indented text, and pulling single values straight out of raw text with the static
 * extract functions. Where an independent judge exists the results are compared with it: Python's
 * json module for reading, jq for a saved file, regular expressions for the extractors. The
 * remaining expectations pin exact strings, so a changed message on stderr or a change in blank
 * handling fails here. Error text is captured around the calls because parsing reports bad input
 * there rather than through its result. The tests need /usr/bin/python3 and a jq on the search
 * path.
 */
#include "io/json.h"

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/jsonpatterns.h"
#include "support/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace {

using kerlon::test::commandOutput;

// The position of each name has to match the number of the JsonValue kind, and the spelling has to
// match kind() in the Python script. A number outside 0 to 6 gives "?", which the script never
// prints, so an unknown kind shows up as a difference.
const char* kindName(int t)
{
    static const char* names[] = { "none", "string", "integral", "floating", "boolean", "array", "object" };
    return t >= 0 && t <= 6 ? names[t] : "?";
}

// Python's json module as the oracle: one line per top-level key with its
// kind, the kind of its array elements and the elements (numbers as %.17g).
const char* ORACLE = R"PY(
import json, sys
def kind(v):
    if isinstance(v, bool): return "boolean"
    if isinstance(v, int): return "integral"
    if isinstance(v, float): return "floating"
    if isinstance(v, str): return "string"
    if isinstance(v, list): return "array"
    if isinstance(v, dict): return "object"
    return "string"
def elem(v):
    if not isinstance(v, list) or not v: return "none"
    ks = set(kind(x) for x in v)
    if ks == {"integral"}: return "integral"
    if ks <= {"integral", "floating"}: return "floating"
    return ks.pop() if len(ks) == 1 else "none"
d = json.load(open(sys.argv[1]))
for k in sorted(d.keys(), key=lambda s: s.encode()):
    v = d[k]
    items = ""
    if isinstance(v, list):
        items = "|".join(("%.17g" % x) if kind(x) in ("integral", "floating") else (x if isinstance(x, str) else json.dumps(x, separators=(",", ":"))) for x in v)
    elif isinstance(v, str):
        items = v
    print(k + "\t" + kind(v) + "\t" + elem(v) + "\t" + items)
)PY";

// Prints m_values in the script's line format so that the two outputs can be compared as plain
// text. Lines follow the iteration order of m_values, while the script sorts keys by their bytes;
// the keys Z, a, B, _ therefore have to come out as B, Z, _, a.
std::string ours(const MicaJson& j)
{
    std::ostringstream out;
    for (const auto& [k, v] : j.m_values) {
        std::string items;
        if (v.m_type == JsonValue::ARRAY) {
            std::vector<std::string> parts;
            // Both number kinds are read as double because the script formats them alike: [1.5, 2]
            // gives "1.5|2" on both sides.
            if (v.m_elementType == JsonValue::INTEGRAL || v.m_elementType == JsonValue::FLOATING) {
                for (double d : v.toDoubleArray()) {
                    // The longest %.17g text is 24 characters (sign, 17 digits, point, five for
                    // the exponent), so 64 leaves ample room.
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "%.17g", d);
                    parts.push_back(buf);
                }
            } else if (v.m_elementType == JsonValue::STRING) {
                parts = v.toStringArray();
            } else if (v.m_elementType == JsonValue::ARRAY) {
                // Nested elements come back without blanks, which is why the script dumps them
                // with bare separators: [[1], [2]] gives "[1]|[2]".
                parts = v.toArrayStringArray();
            } else if (v.m_elementType == JsonValue::OBJECT) {
                parts = v.toObjectStringArray();
            }
            // The separator goes in front of every part but the first, so an empty array leaves
            // the field empty, as Python's join does.
            for (size_t i = 0; i < parts.size(); ++i)
                items += (i ? "|" : "") + parts[i];
        } else if (v.m_type == JsonValue::STRING) {
            // Numbers, booleans and objects at the top level leave items empty, as in the script,
            // so for them only the kind is compared and not the value.
            items = v.m_text;
        }
        const char* elem = v.m_type == JsonValue::ARRAY ? kindName(v.m_elementType) : "none";
        out << k << "\t" << kindName(v.m_type) << "\t" << elem << "\t" << items << "\n";
    }
    return out.str();
}

// Both readers get the same file. The documents keep to forms on which the two agree: no comma
// inside a string and no blanks in later string elements, which JsonReader's other tests show to
// be handled differently from standard JSON.
TEST(JsonReader, AgreesWithPythonOnRestrictedDocuments)
{
    const kerlon::test::TempDir tmp("kerlon_json");
    const std::string dir = tmp.path();
    tmp.write("oracle.py", ORACLE);
    // The second document brings line feeds, a CRLF ending and an exponent, so 1e3 has to count as
    // floating. The fifth has its keys out of order to test the sorting.
    const char* docs[] = {
        R"({"a": 1, "b": 2.5, "c": true, "d": "text with blanks", "e": false})",
        "{\n  \"port\": 2101,\n  \"host\": \"localhost\",\n  \"ratio\": 1e3\n}\r\n",
        R"({"ints": [1, 2, 3], "mixed": [1.5, 2], "names": ["ab", "cd"], "nested": [[1], [2]]})",
        R"({"obj": {"inner": {"x": 1}}, "list": [{"k": 1}], "neg": -5, "zero": 0})",
        R"({"Z": 1, "a": 2, "B": 3, "_": 4})",
        R"({"empty": [], "s": "a:b/c<d>.e"})",
    };
    int i = 0;
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        const std::string path = dir + "/doc" + std::to_string(i++) + ".json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before open() and Python read it.
        std::ofstream(path) << doc;
        MicaJson j;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(j.open(path));
        // The silence matters as much as the result above, since parse() returns true even for
        // text it rejects.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ours(j), commandOutput("/usr/bin/python3 " + dir + "/oracle.py " + path));
    }
}

TEST(JsonReader, ValueKindsAndQuotes)
{
    // The one-argument constructor derives the kind from the text alone; stored is what m_text
    // holds afterwards, without a surrounding pair of quotes.
    struct Case {
        const char* text;
        int type;
        const char* stored;
    };
    // The edge cases: null has no kind of its own and counts as a string, True is a boolean but
    // keeps its capital, and a single quote has no partner and therefore stays in the text.
    const Case cases[] = {
        { "1", JsonValue::INTEGRAL, "1" },
        { "2.5", JsonValue::FLOATING, "2.5" },
        { "true", JsonValue::BOOLEAN, "true" },
        { "True", JsonValue::BOOLEAN, "True" },
        { "null", JsonValue::STRING, "null" },
        { "-5", JsonValue::INTEGRAL, "-5" },
        { "1e3", JsonValue::FLOATING, "1e3" },
        { "\"a b\"", JsonValue::STRING, "a b" },
        { "", JsonValue::STRING, "" },
        { "\"", JsonValue::STRING, "\"" },
        { "{\"x\":1}", JsonValue::OBJECT, "{\"x\":1}" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue v(c.text);
        EXPECT_EQ(v.m_type, c.type);
        EXPECT_EQ(v.m_text, c.stored);
    }
    // toBool() knows more words than true and false, and ignores their case.
    EXPECT_TRUE(JsonValue("YES").toBool());
    EXPECT_FALSE(JsonValue("no").toBool());
    EXPECT_EQ(JsonValue("AbC").toLower(), "abc");
    EXPECT_EQ(JsonValue("AbC").toUpper(), "ABC");
    EXPECT_FALSE(JsonValue::isintegral("0x10")); // base 10 only
    EXPECT_TRUE(JsonValue::isfloating("0x10")); // strtod reads hexadecimal
    // A number has to use up the whole text; the leading 12 is not enough.
    EXPECT_FALSE(JsonValue::isnumeric("12abc"));
    // The array text loses its brackets and becomes a plain string.
    const JsonValue flat = JsonValue::fromArrayString("[1, 2, 3]");
    EXPECT_EQ(flat.m_type, JsonValue::STRING);
    // Each comma turns into a blank and the blank behind it stays, which is why two separate the
    // numbers.
    EXPECT_EQ(flat.m_text, "1  2  3");
    // Boolean elements arise only from the three-argument constructor.
    const JsonValue bools("[true, false, true]", JsonValue::ARRAY, JsonValue::BOOLEAN);
    EXPECT_EQ(bools.toBoolArray(), (std::vector<bool> { true, false, true }));
    // Stating the kind does not switch off the removal of quotes.
    EXPECT_EQ(JsonValue("\"q\"", JsonValue::STRING, JsonValue::STRING).m_text, "q");
}

TEST(JsonReader, ArrayConversions)
{
    MicaJson j(
        R"({"i": [1, 2, 3], "f": [1.5, 2], "s": ["x y", "z w"], "a": [[1], [2, [3]]], "o": [{"k": 1}], "e": []})");
    EXPECT_EQ(j.value("i").m_elementType, JsonValue::INTEGRAL);
    EXPECT_EQ(j.value("i").toIntArray(), (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(j.value("i").toLongArray(), (std::vector<long> { 1, 2, 3 }));
    // One element with a fraction makes the whole array floating, although 2 alone would be
    // integral.
    EXPECT_EQ(j.value("f").m_elementType, JsonValue::FLOATING);
    // 1.5 and 2 are exact in binary, so the vectors can be compared with plain equality.
    EXPECT_EQ(j.value("f").toFloatArray(), (std::vector<float> { 1.5f, 2.0f }));
    // Blanks survive in the first element only (the compaction's quoted value context).
    EXPECT_EQ(j.value("s").toStringArray(), (std::vector<std::string> { "x y", "zw" }));
    // An element ends at its own closing bracket, not at the first comma or bracket inside it: [2,
    // [3]] stays one piece.
    EXPECT_EQ(j.value("a").toArrayStringArray(), (std::vector<std::string> { "[1]", "[2,[3]]" }));
    // The size is asserted first because the next line indexes the result.
    ASSERT_EQ(j.value("a").toArrayArray().size(), 2u);
    EXPECT_EQ(j.value("a").toArrayArray()[0].toIntArray(), std::vector<int> { 1 });
    const auto objs = j.value("o").toObjectArray();
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0].value("k").m_type, JsonValue::INTEGRAL);
    // An empty array keeps the kind ARRAY but has no element kind, so each conversion tried here
    // finds nothing that suits it and returns an empty vector.
    const JsonValue& e = j.value("e");
    EXPECT_EQ(e.m_type, JsonValue::ARRAY);
    EXPECT_EQ(e.m_elementType, JsonValue::NONE);
    EXPECT_TRUE(e.toIntArray().empty() && e.toStringArray().empty() && e.toObjectArray().empty());
    // Mismatched kinds give empty vectors.
    EXPECT_TRUE(j.value("s").toDoubleArray().empty());
    EXPECT_TRUE(j.value("i").toStringArray().empty());
    // A bad numeric piece throws the standard exception.
    const JsonValue bad("[1, x]", JsonValue::ARRAY, JsonValue::INTEGRAL);
    EXPECT_THROW(bad.toIntArray(), std::invalid_argument);
    // Unterminated elements stop the scan.
    EXPECT_EQ(JsonValue("[\"ab\", \"c]", JsonValue::ARRAY, JsonValue::STRING).toStringArray(),
        std::vector<std::string> { "ab" });
    // The text is one bracket short, so the second element counts as unfinished and only [1] is
    // returned.
    EXPECT_EQ(JsonValue("[[1], [2]", JsonValue::ARRAY, JsonValue::ARRAY).toArrayStringArray(),
        std::vector<std::string> { "[1]" });
}

// parse() returns true in every case here. Whether a text was accepted can be seen only from
// stderr and from the keys that reached m_values.
TEST(JsonReader, FormatErrorsAndRestrictedForms)
{
    struct Case {
        const char* text;
        const char* message;
        // In the order of m_values, and including keys that were stored before an error ended the
        // parse.
        std::vector<std::string> keys;
    };
    // A value ends at the next comma even inside quotes. In the text with "x, y" the value of s is
    // cut after x, the rest up to the following colon is no valid key, and parsing stops: a and s
    // are kept, b is lost. A comma before the closing brace is tolerated, text after that brace is
    // not, and blanks vanish from keys, so "top key" is stored as topkey.
    const Case cases[] = {
        { "{\"a\": 1,}", "", { "a" } },
        { "{}", "", {} },
        { "{\"a\": 1} x", "MicaJson::parse :: wrong Json format:: mismatch '{' and '}' for root\n", {} },
        { "{\"a\": {\"b\": 1}", "MicaJson::parse :: wrong Json format:: mismatch '{' and '}' for root\n",
            {} },
        { "{1: 2}", "MicaJson::parse :: no valid keys\n", {} },
        { "{\"a\":}", "MicaJson::parse :: exceed range\n", {} },
        { "{\"a\": 1, \"s\": \"x, y\", \"b\": 2}", "MicaJson::parse :: no valid keys\n", { "a", "s" } },
        { "{\"a\": [1, 2, \"b\": 1}",
            "MicaJson::parse :: wrong Json format:: mismatch '[' and ']' for key = a\n", {} },
        { "{\"a\" 1}", "MicaJson::parse :: no value for key = a\n", {} },
        { "{\"top key\": 1}", "", { "topkey" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case needs a fresh object, because parse() adds to the values already there.
        MicaJson j;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(j.parse(c.text));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        std::vector<std::string> keys;
        for (const auto& kv : j.m_values)
            keys.push_back(kv.first);
        EXPECT_EQ(keys, c.keys);
    }
    MicaJson s("{\"s\": \"x, y\"}");
    // The cut at the comma took away the closing quote, so the opening one has no partner and
    // stays in the text.
    EXPECT_EQ(s.value("s").m_text, "\"x");
}

TEST(JsonReader, KeysLookupAndListing)
{
    MicaJson j("{\"a\": 1, \"a\": 2}");
    EXPECT_EQ(j.value("a").m_text, "1"); // first value wins
    // A second parse merges into the first: b is added, but a already exists and keeps its 1.
    j.parse("{\"a\": 3, \"b\": [1, 2]}");
    EXPECT_EQ(j.value("a").m_text, "1");
    EXPECT_TRUE(j.key("b"));
    EXPECT_FALSE(j.key("c"));
    // Looking up an absent key does not throw; the kind NONE is what marks it as absent.
    const JsonValue& none = j.value("c");
    EXPECT_EQ(none.m_text, "");
    EXPECT_EQ(none.m_type, JsonValue::NONE);
    EXPECT_EQ(none.m_elementType, JsonValue::NONE);

    // The listing pads the key and the kind into columns and shows array text after compaction, so
    // [1, 2] appears as [1,2].
    testing::internal::CaptureStdout();
    j.describe();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "a          : (integral) 1\n"
        "b          : (array    - integral) [1,2]\n");

    testing::internal::CaptureStderr();
    // fromFile() has no result to report failure with and returns an object without values,
    // whereas open() returns false. One capture spans both calls, so the messages have to appear
    // in call order, each with its own prefix.
    MicaJson missing = MicaJson::fromFile("/nonexistent.json");
    EXPECT_FALSE(missing.open("/nonexistent.json"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "MicaJson::fromFile::NOT FOUND FILE:: /nonexistent.json\n"
        "MicaJson::open::NOT FOUND FILE:: /nonexistent.json\n");
    EXPECT_TRUE(missing.m_values.empty());
}

// What is written comes from m_entries, filled by addObject() and addArray(), and is separate from
// the parsed values in m_values.
TEST(JsonWriter, IndentedOutputAcceptedByJq)
{
    MicaJson doc;
    EXPECT_EQ(doc.jsonify(), "{\n}");
    // With the last argument true each element starts on a line of its own. The elements end up
    // eight blanks deep, four for the list and four for its contents.
    doc.addArray("list", { MicaJson(), MicaJson() }, true);
    EXPECT_EQ(doc.jsonify(), "{\n    \"list\":[\n        {\n        },\n        {\n        }\n    ]\n}");

    MicaJson flat;
    flat.addArray("l", { MicaJson(), MicaJson() }, false);
    // Without the flag the elements follow each other directly. The blanks come from indenting
    // each element's own text: "{\n}" becomes "{\n    }".
    EXPECT_EQ(flat.m_entries[0].second, "[{\n    },{\n    }]");
    MicaJson none;
    // The flag shows even without elements: false gives a bare pair of brackets, true puts a line
    // feed between them.
    none.addArray("n", {}, false);
    none.addArray("m", {}, true);
    EXPECT_EQ(none.m_entries[0].second, "[]");
    EXPECT_EQ(none.m_entries[1].second, "[\n]");

    // Cache: rebuilt only after a change; parsed keys are never written.
    MicaJson outer("{\"ignored\": 1}");
    EXPECT_EQ(outer.jsonify(), "{\n}");
    // Adding a key twice does not replace the first entry. Both are written, and the jq check
    // below relies on the empty second one being the last.
    outer.addObject("a", doc);
    outer.addObject("a", MicaJson());
    outer.addObject("quote\"back\\slash\tkey", MicaJson());
    // A copy is needed: jsonify() returns a reference to m_text, whose content a later rebuild
    // would change. The copy is compared with the saved file further down.
    const std::string text = outer.jsonify();
    EXPECT_FALSE(outer.m_modified);
    // Equal addresses show that an unchanged object hands out its stored text rather than a new
    // string.
    EXPECT_EQ(&outer.jsonify(), &outer.m_text);
    EXPECT_NE(text.find("\"quote\\\"back\\\\slash\\tkey\""), std::string::npos);

    EXPECT_EQ(outer.modifyIndents(4, "no line feeds"), "no line feeds");
    // Blanks are inserted after a line feed, never before the first line; the caller places that
    // one.
    EXPECT_EQ(outer.modifyIndents(4, "a\n"), "a\n    ");

    const kerlon::test::TempDir tmp("kerlon_json");
    const std::string dir = tmp.path();
    ASSERT_TRUE(outer.save(dir + "/out.json"));
    EXPECT_EQ(kerlon::test::readFile(dir + "/out.json"), text);
    // jq accepts it and sees both "a" entries' last value and the escaped key.
    const std::string keys = commandOutput("jq -c 'keys' " + dir + "/out.json 2>&1");
    EXPECT_EQ(keys, "[\"a\",\"quote\\\"back\\\\slash\\tkey\"]\n");
    EXPECT_EQ(commandOutput("jq -c '.a' " + dir + "/out.json"), "{}\n");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(outer.save(dir + "/no/such/folder/x.json"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "MicaJson::save::SAVE ERROR:: " + dir + "/no/such/folder/x.json\n");
}

// The extractors search raw text without building a MicaJson. The plain ones return an empty
// string when nothing fits; the Value forms throw a const char* instead, so a handler for
// std::exception would not catch it.
TEST(JsonExtract, PatternSearches)
{
    const std::string text = R"({"outer": {"id": 7}, "id": 9, "v": 12.5, "n": -3,
        "ok": true, "no": false, "qt": "true", "one": 1,
        "arr": [1, 2.5, 3], "neg": [1, -2], "name": "rover 1: a/b", "bad": "x,y",
        "obj": {"a": 1, "b": [2]}, "deep": {"a": {"b": 1}}, "q": ["1", "2.5"],
        "a.b": 4, "x": 5})";
    EXPECT_EQ(MicaJson::extractNumber(text, "id"), "7"); // the nested one comes first
    EXPECT_EQ(MicaJson::extractNumber(text, "v"), "12.5");
    // Conversion to int drops the fraction: 12.5 gives 12, and 2.5 in the array below gives 2.
    EXPECT_EQ(MicaJson::extractNumericValue<int>(text, "v"), 12);
    // The number scan takes no minus sign, so -3 is refused as a whole rather than returned as 3.
    EXPECT_EQ(MicaJson::extractNumber(text, "n"), "");
    EXPECT_THROW(MicaJson::extractNumericValue<double>(text, "n"), const char*);
    EXPECT_EQ(MicaJson::extractBool(text, "ok"), "true");
    EXPECT_TRUE(MicaJson::extractBoolValue(text, "ok"));
    EXPECT_FALSE(MicaJson::extractBoolValue(text, "no"));
    // A quoted true is a string and does not count as a boolean.
    EXPECT_EQ(MicaJson::extractBool(text, "qt"), "");
    EXPECT_THROW(MicaJson::extractBoolValue(text, "one"), const char*);
    EXPECT_EQ(MicaJson::extractArray(text, "arr"), "[1, 2.5, 3]");
    EXPECT_EQ(MicaJson::extractNumericArray<double>(text, "arr"), (std::vector<double> { 1, 2.5, 3 }));
    EXPECT_EQ(MicaJson::extractNumericArray<int>(text, "arr"), (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(MicaJson::extractArray(text, "neg"), "");
    // A single negative element refuses the whole array, and the numeric form answers with an
    // empty vector where extractNumericValue would throw.
    EXPECT_TRUE(MicaJson::extractNumericArray<float>(text, "neg").empty());
    EXPECT_EQ(MicaJson::extractString(text, "name"), "rover 1: a/b");
    // A comma is not accepted in a string value; the value is refused, not shortened to x.
    EXPECT_EQ(MicaJson::extractString(text, "bad"), "");
    EXPECT_EQ(MicaJson::extractObject(text, "obj"), "{\"a\": 1, \"b\": [2]}");
    // An object may contain an array, as obj does, but not another object.
    EXPECT_EQ(MicaJson::extractObject(text, "deep"), "");
    // Quoted and bare numbers are both collected, in the order of the text.
    EXPECT_EQ(MicaJson::extractNumberFromArray("[\"1\", \"2.5\", 3]"),
        (std::vector<std::string> { "1", "2.5", "3" }));
    EXPECT_EQ(
        MicaJson::extractStringFromArray("[\"ab\", \"c d\"]"), (std::vector<std::string> { "ab", "c d" }));
    // The key is matched literally: "a.b" does not match "axb", and a key with
    // pattern characters does not break the search.
    EXPECT_EQ(MicaJson::extractNumber(R"({"axb": 1})", "a.b"), "");
    EXPECT_EQ(MicaJson::extractNumber(text, "a.b"), "4");
    EXPECT_EQ(MicaJson::extractNumber(text, "[("), "");
}

namespace oracle = kerlon::test::jsonpatterns;

TEST(JsonExtract, ScannersMatchTheRegularExpressionsOnRandomTexts)
{
    // Texts built from the characters that decide the patterns, with the key
    // planted often enough that most texts hold a candidate value.
    const char pieces[][8] = { "\"", ":", " ", "\n", "\t", "[", "]", "{", "}", ",", ".", "-", "_", "/", "<",
        ">", ";", "1", "25", "a", "Z", "true", "false", "tru", "\"k\"", "\"k\":", "\"a.b\"", "\"\"" };
    // The last key would be a broken regular expression if it were not escaped. No piece contains
    // '(', so it can never be found and both sides have to agree on that.
    const std::string keys[] = { "k", "a.b", "", "[(" };
    // Built once per key, since compiling them for each text would be slow. The order has to
    // follow keys, because the loop below pairs the two by index.
    std::vector<oracle::KeyPatterns> patterns;
    for (const auto& key : keys)
        patterns.emplace_back(key);
    // The fixed seed repeats the same texts on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(19);
    // Both bounds are inclusive, hence the size less one; a length of 0 tests the empty text.
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), length(0, 24);
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        for (size_t i = length(rng); i > 0; --i)
            text += pieces[piece(rng)];
        // On failure this prints the generated text, the only way to see which input made the two
        // sides differ.
        SCOPED_TRACE(text);
        for (size_t k = 0; k < std::size(keys); ++k) {
            SCOPED_TRACE(keys[k]);
            const auto& p = patterns[k];
            ASSERT_EQ(MicaJson::extractString(text, keys[k]), oracle::first(text, p.string));
            ASSERT_EQ(MicaJson::extractNumber(text, keys[k]), oracle::first(text, p.number));
            ASSERT_EQ(MicaJson::extractBool(text, keys[k]), oracle::first(text, p.boolean));
            ASSERT_EQ(MicaJson::extractArray(text, keys[k]), oracle::first(text, p.array));
            ASSERT_EQ(MicaJson::extractObject(text, keys[k]), oracle::first(text, p.object));
        }
        // These two take no key, so they run once per text, and they are compared with all matches
        // instead of the first.
        ASSERT_EQ(MicaJson::extractNumberFromArray(text), oracle::all(text, oracle::numberRun()));
        ASSERT_EQ(MicaJson::extractStringFromArray(text), oracle::all(text, oracle::stringRun()));
    }
}

TEST(JsonExtract, ValuesOfSeveralMegabytes)
{
    // 100,000 characters were enough to overflow the stack of a regular-
    // expression search; the scanners take values of any length.
    const size_t big = 3u << 20;
    const std::string word(big, 'a'), digits(big, '7');
    // 1234...,1234...,... and "ab...","ab...",... of 64-character items
    const std::string number = "1234567890123456789012345678901234567890123456789012345678901234";
    const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz 0123456789.";
    std::string items = number, quoted = "\"" + text + "\"";
    // Starts at one because both lists already hold their first item. Each step adds 65 characters
    // to items, so the loop ends with 48,396 items and 3,145,739 characters.
    size_t count = 1;
    for (; items.size() < big; ++count) {
        items += "," + number;
        quoted += ",\"" + text + "\"";
    }

    EXPECT_EQ(MicaJson::extractString("{\"k\": \"" + word + "\"}", "k"), word);
    EXPECT_EQ(MicaJson::extractString("{\"k\": \"" + word + ",\"}", "k"), ""); // refused at the ','
    EXPECT_EQ(MicaJson::extractNumber("{\"k\": " + digits + "}", "k"), digits);
    // The wanted key lies behind the long string, so the search has to get past all of it first.
    EXPECT_EQ(MicaJson::extractBool("{\"k\": \"" + word + "\", \"b\": true}", "b"), "true");
    EXPECT_EQ(MicaJson::extractArray("{\"k\": [" + items + "]}", "k"), "[" + items + "]");
    EXPECT_EQ(MicaJson::extractArray("{\"k\": [" + items + "-]}", "k"), ""); // refused at the '-'
    EXPECT_EQ(MicaJson::extractObject("{\"k\": {\"a\": [" + items + "]}}", "k"), "{\"a\": [" + items + "]}");
    // The items have 64 digits, far beyond any integer type but well within the range of double.
    EXPECT_EQ(MicaJson::extractNumericArray<double>("{\"k\": [" + items + "]}", "k").size(), count);
    EXPECT_EQ(MicaJson::extractNumberFromArray("[" + items + "]").size(), count);
    EXPECT_EQ(MicaJson::extractNumberFromArray("[\"" + digits + "\"]"), std::vector<std::string> { digits });
    EXPECT_EQ(MicaJson::extractStringFromArray("[" + quoted + "]").size(), count);
    EXPECT_EQ(MicaJson::extractStringFromArray("[\"" + word + "\"]"), std::vector<std::string> { word });
}

} // namespace
