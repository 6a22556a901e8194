// Serial settings of a device text: what is read, what a port is opened with, and
// the settings that are not taken as written.
#include "io/serialsettings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how a serial device text such as "ttyUSB0:9600:8:N:1:rts" is split into a port name and
// line settings. A hand-written table pins the parsed fields, whether the settings can be set, the
// messages about text not taken as written, and the description of what is opened. A second test
// builds many texts from field fragments and compares the parser with a reference built on sscanf.
// The table covers messages and fallbacks, which the reference knows nothing about; the
// combinations cover how fields interact.
const char* const kRates = "9600, 14400, 19200, 38400, 57600, 115200, 128000, 256000";

// Two kinds of bad input behave differently. An odd value in a well-formed field is reported and
// reading goes on, so "x:9:zz" gives three messages. A break in the form ends reading: "9600x:7"
// keeps baud 9600, quotes the rest in one message and leaves data bits at 8.
TEST(SerialSettings, WhatIsReadAndWhatIsNotTakenAsWritten)
{
    struct Case {
        const char* text;
        const char* port;
        int baud, databits, parity, stopbits;
        bool handshake, settable;
        // Compared as a whole vector, so the wording, number and order of messages all matter; an
        // empty list demands that there are none.
        std::vector<std::string> notTaken;
        const char* opened; // describe(); only for settable settings
    };
    const std::string rates = std::string("baud rate 4800 is not one of ") + kRates;
    const Case cases[] = {
        { "ttyUSB0", "ttyUSB0", 115200, 8, 0, 1, false, true, {},
            "115200 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "ttyUSB0:115200:8:n:1:off", "ttyUSB0", 115200, 8, 0, 1, false, true, {},
            "115200 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "ttyUSB0:9600", "ttyUSB0", 9600, 8, 0, 1, false, true, {},
            "9600 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "COM5:9600:8:E:2:rts", "COM5", 9600, 8, 2, 2, true, true, {},
            "9600 baud, 8 data bits, even parity, 2 stop bits, RTS/CTS handshake" },
        { "ttyS1:19200:7:o:1", "ttyS1", 19200, 7, 1, 1, false, true, {},
            "19200 baud, 7 data bits, odd parity, 1 stop bit, no handshake" },
        { "ttyS1: 9600 :8", "ttyS1", 9600, 8, 0, 1, false, true, { "' :8' is not read: it follows the baud rate without a ':'" },
            "9600 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "ttyUSB0:", "ttyUSB0", 115200, 8, 0, 1, false, true, {},
            "115200 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        // Nothing after the port name is read when the baud rate is no number.
        { "PORT:abc:8:x:9:zz", "PORT", 115200, 8, 0, 1, false, true,
            { "'abc:8:x:9:zz' is not read: no baud rate at its start" },
            "115200 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "PORT:9600:8:x:9:zz", "PORT", 9600, 8, 0, 9, false, true,
            { "parity 'x' is not n, o or e", "stop bits 9 are not 1 or 2", "handshake 'zz' is not rts or off" },
            "9600 baud, 8 data bits, no parity, the port's own stop bits, no handshake" },
        { "ttyUSB0:4800", "ttyUSB0", 4800, 8, 0, 1, false, true, { rates },
            "115200 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "ttyUSB0:9600x:7", "ttyUSB0", 9600, 8, 0, 1, false, true,
            { "'x:7' is not read: it follows the baud rate without a ':'" },
            "9600 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "ttyUSB0:9600:8:none:1", "ttyUSB0", 9600, 8, 0, 1, false, true,
            { "'one:1' is not read: it follows the parity without a ':'" },
            "9600 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "ttyUSB0:9600:8:N:1:RTS", "ttyUSB0", 9600, 8, 0, 1, false, true, { "handshake 'RTS' is not rts or off" },
            "9600 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
        { "ttyUSB0:9600:8:N:1:rts extra", "ttyUSB0", 9600, 8, 0, 1, true, true,
            { "' extra' is not read: it follows the handshake word" },
            "9600 baud, 8 data bits, no parity, 1 stop bit, RTS/CTS handshake" },
        // Settings Linux cannot set: the port is not opened.
        { "ttyUSB0:9600:9", "ttyUSB0", 9600, 9, 0, 1, false, false, { "data bits 9 are not 5 to 8" }, nullptr },
        { "ttyUSB0:9600:8:N:15", "ttyUSB0", 9600, 8, 0, 15, false, false,
            { "one and a half stop bits (15) cannot be set on Linux" }, nullptr },
        // A path keeps its colons after the first one as settings.
        { "/run/gps.link:57600", "/run/gps.link", 57600, 8, 0, 1, false, true, {},
            "57600 baud, 8 data bits, no parity, 1 stop bit, no handshake" },
    };
    for (const Case& c : cases) {
        // Expectations carry on after a failure, so the trace is what tells which row failed.
        SCOPED_TRACE(c.text);
        const SerialSettings s = readSerialSettings(c.text);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.baud, c.baud);
        EXPECT_EQ(s.databits, c.databits);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(s.stopbits, c.stopbits);
        EXPECT_EQ(s.handshake, c.handshake);
        EXPECT_EQ(s.settable(), c.settable);
        EXPECT_EQ(s.notTakenAsWritten(), c.notTaken);
        // Rows that cannot be set hold a null pointer here, which must not be compared as text.
        if (c.opened) {
            EXPECT_EQ(s.describe(), c.opened);
        }
    }
    // The baud field keeps 4800 as read, while the rate used for opening falls back to 115200.
    EXPECT_EQ(readSerialSettings("ttyUSB0:4800").openedBaud(), 115200);
    EXPECT_EQ(readSerialSettings("ttyUSB0:256000").openedBaud(), 256000);
}

// The settings as sscanf with ":%d:%d:%c:%d:%63s" reads them, the way serial
// device texts have always been read.
struct Scanned {
    // These defaults survive for each field that sscanf does not reach.
    int baud = 115200, databits = 8, stopbits = 1, parity = 0;
    bool handshake = false;
};

Scanned scanned(const std::string& text)
{
    Scanned s;
    const auto colon = text.find(':');
    if (colon == std::string::npos) return s;
    char parity = 'N';
    // Room for 63 characters and the terminator; zero-filled so that the comparison below sees an
    // empty word when no handshake was read.
    char hs[64] = { 0 };
    // Scanning stops at the first mismatch: ":9600x:7" sets baud to 9600, then 'x' fails to match
    // ':' and the rest stays at its defaults. %d and %s skip leading blanks but %c does not, so ":
    // " yields a space as the parity.
    std::sscanf(text.c_str() + colon, ":%d:%d:%c:%d:%63s", &s.baud, &s.databits, &parity, &s.stopbits, hs);
    // The cast matters because toupper is undefined for negative char values other than EOF.
    const int p = std::toupper(static_cast<unsigned char>(parity));
    s.parity = p == 'O' ? 1 : p == 'E' ? 2 : 0;
    s.handshake = std::strcmp(hs, "rts") == 0;
    return s;
}

// Every combination of a few forms of each field reads as sscanf reads it.
TEST(SerialSettings, ReadsAsTheScanfFormat)
{
    // An empty fragment drops its field and shifts the later ones: "" followed by ":7" makes 7 the
    // baud rate.
    const std::vector<std::string> bauds = { "", ":9600", ":+19200", ": 4800", ":abc", ":9600x", ":-1", ":" };
    const std::vector<std::string> bits = { "", ":7", ":8", ": 6", ":x", ":9" };
    // With baud and data bits present, "::" makes the colon itself the parity character, and ":e2"
    // reads even parity but then stops at '2', leaving one stop bit.
    const std::vector<std::string> parities = { "", ":N", ":o", ":E", ":x", "::", ": ", ":e2" };
    const std::vector<std::string> stops = { "", ":1", ":2", ":15", ":9", ":a" };
    const std::vector<std::string> hands = { "", ":rts", ":RTS", ":off", ": rts", ":rts x", ":zz:more" };
    int checked = 0;
    for (const auto& b : bauds)
        for (const auto& d : bits)
            for (const auto& p : parities)
                for (const auto& st : stops)
                    for (const auto& h : hands) {
                        const std::string text = "ttyUSB0" + b + d + p + st + h;
                        const Scanned want = scanned(text);
                        const SerialSettings got = readSerialSettings(text);
                        // Asserting ends the test at the first differing text instead of repeating
                        // one fault across thousands of combinations.
                        ASSERT_EQ(got.baud, want.baud) << text;
                        ASSERT_EQ(got.databits, want.databits) << text;
                        ASSERT_EQ(got.parity, want.parity) << text;
                        ASSERT_EQ(got.stopbits, want.stopbits) << text;
                        ASSERT_EQ(got.handshake, want.handshake) << text;
                        ++checked;
                    }
    // The product is 16128, one factor per list, so adding or removing a fragment means changing
    // its factor here.
    EXPECT_EQ(checked, 8 * 6 * 8 * 6 * 7);
}

} // namespace
