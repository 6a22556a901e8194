// Hexadecimal checksum digits of the text sentences and logs the drivers read.
#pragma once

// Value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
int hexDigit(char c);

// Value of a checksum digit; any other character prints "hex2nibble: error" on
// standard output and counts as 0.
int hex2nibble(char c);
