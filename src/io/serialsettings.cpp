/*
 * Splits a serial device text at its first ':' and scans the remainder from left to right with one
 * cursor, filling a SerialSettings that starts from its defaults. The first field that does not
 * match ends the scan, and the text from there on is kept with the reason. Numbers are stored as
 * written, even those no port can use; the member functions judge them afterwards, for the opening
 * of the port and for the report.
 */
#include "io/serialsettings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Both the test of a rate and the list in the report come from this table, so a rate added here
// shows up in both.
const int kAcceptedRates[] = { 9600, 14400, 19200, 38400, 57600, 115200, 128000, 256000 };

bool isBlank(char c)
{
    // The cast is needed because isspace is undefined for a negative char, which a byte above 127
    // can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool onlyBlanks(const std::string& text)
{
    for (char c : text)
        if (!isBlank(c)) return false;
    return true;
}

// The scan of the settings after the port name: ":%d:%d:%c:%d:%63s".
class Scan {
public:
    // Only a reference is kept, so the text must outlive the scan.
    explicit Scan(const std::string& text)
        : m_text(text)
    {
    }

    bool colon()
    {
        if (m_pos >= m_text.size() || m_text[m_pos] != ':') return false;
        ++m_pos;
        return true;
    }

    // A decimal int after optional blanks and a sign.
    bool number(int& value)
    {
        // Works on a copy of the position: a failed number leaves m_pos before the blanks, so that
        // rest() still shows them.
        size_t p = m_pos;
        while (p < m_text.size() && isBlank(m_text[p]))
            ++p;
        const size_t start = p;
        if (p < m_text.size() && (m_text[p] == '+' || m_text[p] == '-')) ++p;
        const size_t digits = p;
        while (p < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[p])))
            ++p;
        if (p == digits) return false;
        // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good
        // number.
        errno = 0;
        const long v = std::strtol(m_text.c_str() + start, nullptr, 10);
        // Where long is wider than int, 3000000000 converts without ERANGE and is caught by the
        // range test.
        if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
        value = static_cast<int>(v);
        m_pos = p;
        return true;
    }

    bool character(std::string& c)
    {
        if (m_pos >= m_text.size()) return false;
        // Takes any character, even a blank or ':'. In ":9600:8::1" the parity becomes ':' and the
        // scan then stops at "1".
        c = m_text.substr(m_pos++, 1);
        return true;
    }

    // Up to 63 characters up to a blank, after optional blanks.
    bool word(std::string& w)
    {
        size_t p = m_pos;
        while (p < m_text.size() && isBlank(m_text[p]))
            ++p;
        const size_t start = p;
        // A word of 70 characters gives its first 63; the other 7 stay for rest().
        while (p < m_text.size() && !isBlank(m_text[p]) && p - start < 63)
            ++p;
        if (p == start) return false;
        w = m_text.substr(start, p - start);
        m_pos = p;
        return true;
    }

    std::string rest() const { return m_text.substr(m_pos); }

private:
    const std::string& m_text;
    size_t m_pos = 0;
};

} // namespace

bool acceptedSerialRate(int baud)
{
    for (int r : kAcceptedRates)
        if (r == baud) return true;
    return false;
}

SerialSettings readSerialSettings(const std::string& device)
{
    SerialSettings s;
    const auto colon = device.find(':');
    s.port = device.substr(0, colon);
    if (colon == std::string::npos) return s;

    // Keeps the ':' in front, so the first colon() below always succeeds.
    const std::string settings = device.substr(colon);
    Scan scan(settings);
    // Fields stored before the stop keep their values: "ttyUSB0:9600:x" gives 9600 baud, the
    // default 8 data bits and "x" as unread.
    const auto stop = [&](const char* why) {
        s.unread = scan.rest();
        s.stoppedAt = why;
        return s;
    };
    scan.colon();
    if (!scan.number(s.baud)) return stop("no baud rate at its start");
    s.baudWritten = true;
    if (!scan.colon()) return stop("it follows the baud rate without a ':'");
    if (!scan.number(s.databits)) return stop("no data bits at its start");
    s.databitsWritten = true;
    if (!scan.colon()) return stop("it follows the data bits without a ':'");
    if (!scan.character(s.parityText)) return stop("no parity");
    switch (std::toupper(static_cast<unsigned char>(s.parityText[0]))) {
    case 'O':
        s.parity = 1;
        break;
    case 'E':
        s.parity = 2;
        break;
    default:
        s.parity = 0;
        break;
    }
    if (!scan.colon()) return stop("it follows the parity without a ':'");
    if (!scan.number(s.stopbits)) return stop("no stop bits at its start");
    s.stopbitsWritten = true;
    if (!scan.colon()) return stop("it follows the stop bits without a ':'");
    if (!scan.word(s.handshakeWord)) return stop("no handshake word");
    s.handshake = s.handshakeWord == "rts";
    // A complete text ends here too; with nothing after the word, unread is empty and is not
    // reported.
    return stop("it follows the handshake word");
}

int SerialSettings::openedBaud() const
{
    return acceptedSerialRate(baud) ? baud : 115200;
}

bool SerialSettings::settable() const
{
    return notSettable().empty();
}

std::string SerialSettings::notSettable() const
{
    // Data bits are tested first, so when both settings are impossible only they are named.
    if (databits < 5 || databits > 8) return "data bits " + std::to_string(databits) + " are not 5 to 8";
    if (stopbits == 15) return "one and a half stop bits (15) cannot be set on Linux";
    return std::string();
}

std::vector<std::string> SerialSettings::notTakenAsWritten() const
{
    std::vector<std::string> out;
    // An empty or blank remainder is no complaint, so a text that simply ends early, such as
    // "ttyUSB0:9600", passes.
    if (!onlyBlanks(unread)) out.push_back("'" + unread + "' is not read: " + stoppedAt);
    if (baudWritten && !acceptedSerialRate(baud)) {
        std::string rates;
        for (int r : kAcceptedRates)
            rates += (rates.empty() ? "" : ", ") + std::to_string(r);
        out.push_back("baud rate " + std::to_string(baud) + " is not one of " + rates);
    }
    // Relies on notSettable() testing the data bits before the stop bits; in the other order this
    // could give the wrong reason.
    if (databitsWritten && (databits < 5 || databits > 8)) out.push_back(notSettable());
    if (!parityText.empty()) {
        const int p = std::toupper(static_cast<unsigned char>(parityText[0]));
        if (p != 'N' && p != 'O' && p != 'E') out.push_back("parity '" + parityText + "' is not n, o or e");
    }
    if (stopbitsWritten && stopbits == 15)
        out.push_back("one and a half stop bits (15) cannot be set on Linux");
    else if (stopbitsWritten && stopbits != 1 && stopbits != 2)
        out.push_back("stop bits " + std::to_string(stopbits) + " are not 1 or 2");
    if (!handshakeWord.empty() && handshakeWord != "rts" && handshakeWord != "off")
        out.push_back("handshake '" + handshakeWord + "' is not rts or off");
    return out;
}

std::string SerialSettings::describe() const
{
    // Indexed by parity, which must stay within 0 to 2; the scan stores nothing else.
    static const char* const parities[] = { "no parity", "odd parity", "even parity" };
    std::string text = std::to_string(openedBaud()) + " baud, " + std::to_string(databits) + " data bits, "
        + parities[parity] + ", ";
    if (stopbits == 1)
        text += "1 stop bit";
    else if (stopbits == 2)
        text += "2 stop bits";
    else
        text += "the port's own stop bits";
    text += handshake ? ", RTS/CTS handshake" : ", no handshake";
    return text;
}
