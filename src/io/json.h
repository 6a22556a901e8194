// A small JSON object reader and writer.
//
// Reading: MicaJson keeps the top-level keys of an object text, each value as
// text in a JsonValue that knows its kind; nested objects and arrays stay text
// until opened with the array conversions. The accepted JSON is restricted: no
// escape sequences, white space dropped outside quoted values, values found by
// counting brackets and commas.
// Writing: entries added with addObject/addArray are written as an indented
// JSON text (independent of the keys read).
// Extracting: static pattern searches pull one value out of a raw text.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class MicaJson;

class JsonValue {
public:
    enum Type { NONE = 0, STRING = 1, INTEGRAL = 2, FLOATING = 3, BOOLEAN = 4, ARRAY = 5, OBJECT = 6 };

    JsonValue() = default;
    // Stores the text and classifies it (string, boolean, integral, floating, array, object).
    explicit JsonValue(const std::string& text);
    // Stores the text and both kinds unchanged; string elements lose their surrounding quotes.
    JsonValue(const std::string& text, Type type, Type elementType);

    static bool isnumeric(const std::string& text); // strtol (base 10) or strtod consume it whole
    static bool isintegral(const std::string& text); // strtol consumes it whole
    static bool isfloating(const std::string& text); // strtod consumes it whole

    bool integral() const;
    bool floating() const;
    bool boolean() const; // "true" or "false" in any case
    bool object() const;
    bool array(); // sets the element kind

    bool toBool() const; // "yes" or "true" in any case
    std::string toLower() const;
    std::string toUpper() const;

    static std::vector<std::string> split(const std::string& text, char delimiter);
    // "[1, 2, 3]" -> the value "1  2  3" (a string: the brackets are gone).
    static JsonValue fromArrayString(const std::string& text);

    // Array conversions: empty unless the element kind matches.
    std::vector<bool> toBoolArray() const;
    std::vector<double> toDoubleArray() const;
    std::vector<float> toFloatArray() const;
    std::vector<int> toIntArray() const;
    std::vector<long> toLongArray() const;
    std::vector<std::string> toStringArray() const;
    std::vector<std::string> toArrayStringArray() const;
    std::vector<JsonValue> toArrayArray() const;
    std::vector<std::string> toObjectStringArray() const;
    std::vector<MicaJson> toObjectArray() const;

    std::string m_text; // the value text (strings without their quotes)
    Type m_type = NONE;
    Type m_elementType = NONE; // for arrays: the kind of the elements

private:
    std::vector<std::string> numericPieces() const;
    std::vector<std::string> bracketed(char open, char close) const;
};

class MicaJson {
public:
    MicaJson() = default;
    explicit MicaJson(const std::string& text);

    // Adds the top-level keys of an object text (first value of a key wins).
    // Format errors are reported on standard error; returns true in every case.
    bool parse(const std::string& text);
    // Reads and parses a file; false (with a message) when it cannot be opened.
    bool open(const std::string& file);
    static MicaJson fromFile(const std::string& file);

    bool key(const std::string& name) const;
    // The stored value, or a shared empty value of no kind.
    JsonValue& value(const std::string& name);
    const JsonValue& value(const std::string& name) const;
    // One line per key on standard output: key, kind and text.
    void describe() const;

    // Writer.
    void addObject(const std::string& key, const MicaJson& object);
    void addArray(const std::string& key, const std::vector<MicaJson>& objects, bool newlines);
    const std::string& jsonify(); // cached text, rebuilt when entries changed
    std::string jsonify() const; // built afresh
    std::string modifyIndents(unsigned long long count, const std::string& text) const;
    bool save(const std::string& file);
    static bool save(const std::string& file, const std::string& text);

    // Pattern extractors over a raw JSON text; the first match in the text wins.
    static std::string extractString(const std::string& text, const std::string& key);
    static std::string extractNumber(const std::string& text, const std::string& key);
    static std::string extractBool(const std::string& text, const std::string& key);
    static std::string extractArray(const std::string& text, const std::string& key);
    static std::string extractObject(const std::string& text, const std::string& key);
    static std::vector<std::string> extractNumberFromArray(const std::string& text);
    static std::vector<std::string> extractStringFromArray(const std::string& text);
    // Numbers of the key's flat array, converted with stoi/stod/stof.
    template <typename T>
    static std::vector<T> extractNumericArray(const std::string& text, const std::string& key);
    // The key's number; throws the text "not a value" (const char*) when there is none.
    template <typename T> static T extractNumericValue(const std::string& text, const std::string& key);
    // The key's boolean; throws the text "not a boolean" (const char*) when there is none.
    static bool extractBoolValue(const std::string& text, const std::string& key);

    std::map<std::string, JsonValue> m_values;
    std::vector<std::pair<std::string, std::string>> m_entries; // quoted key, value text
    bool m_modified = false;
    std::string m_text;
};
