/*
 * Turns hexadecimal characters into numbers; hex2nibble builds on hexDigit and replaces its -1, so
 * checksum arithmetic gets 0..15.
 */
#include "drivers/nmea/hexdigit.h"

#include <iostream>

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hex2nibble(char c)
{
    const int v = hexDigit(c);
    if (v >= 0) return v;
    std::cout << "hex2nibble: error" << std::endl;
    return 0;
}
