// The line settings written in a serial device text, read the way Serial reads them,
// and what of them a port is really opened with.
//
// A serial device text is "port[:baud[:databits[:parity[:stopbits[:handshake]]]]]"
// ("ttyUSB0:9600:8:E:2:rts"). After the port name the text is scanned field by field:
// the baud rate, the data bits and the stop bits are decimal numbers (blanks before
// them and a sign allowed), the parity is the one character after its ':' and the
// handshake is the next word (up to 63 characters, up to a blank). The scan stops at
// the first field that does not match; fields it does not reach keep their defaults
// (115200 baud, 8 data bits, no parity, 1 stop bit, no handshake), and the text from
// there on is not read.
//
// What a port is opened with: a rate other than 9600, 14400, 19200, 38400, 57600,
// 115200, 128000 or 256000 gives 115200; parity 'o' or 'e' (any case) odd or even,
// any other character none; 1 or 2 stop bits as asked, 15 (one and a half) and data
// bits outside 5 to 8 cannot be set on Linux (the port is then not opened), any other
// stop bit count leaves the port's own; the handshake word "rts" (exactly) switches
// RTS/CTS handshake on, any other word leaves it off.
#pragma once

#include <string>
#include <vector>

struct SerialSettings {
    std::string port; // the text before the first ':' (all of it without one)
    int baud = 115200; // as written; see openedBaud()
    int databits = 8;
    int parity = 0; // 0 none, 1 odd, 2 even
    int stopbits = 1; // 1, 2 or 15 (one and a half); another count leaves the port's own
    bool handshake = false; // RTS/CTS

    // How each field was written, for the report of what is not taken as written:
    // empty for a field the text does not reach.
    std::string parityText; // the parity character
    std::string handshakeWord;
    bool baudWritten = false;
    bool databitsWritten = false;
    bool stopbitsWritten = false;
    // Text the scan did not read (from the first field that does not match, or
    // after the handshake word), and why ("no baud rate at its start").
    std::string unread;
    std::string stoppedAt;

    // The rate the port is opened at: the written one when it is accepted, else 115200.
    int openedBaud() const;
    // Linux can set these data and stop bits, so that the port can be opened with them.
    bool settable() const;
    // Why it cannot ("data bits 9 are not 5 to 8"); empty when settable().
    std::string notSettable() const;
    // One phrase for each setting that is not taken as written ("parity 'x' is not n,
    // o or e"); empty when every written setting is taken.
    std::vector<std::string> notTakenAsWritten() const;
    // What the port is opened with ("115200 baud, 8 data bits, no parity, 1 stop bit,
    // no handshake"); only meaningful when settable().
    std::string describe() const;
};

// Reads the settings of a serial device text.
SerialSettings readSerialSettings(const std::string& device);

// The rates a port is opened at as asked.
bool acceptedSerialRate(int baud);
