// Big-endian bit-field readers and a hexadecimal dump.
//
// Bit 0 is the most significant bit of byte 0; bit i lies in byte i / 8 at bit
// position 7 - i % 8. Fields are read most significant bit first. The readers
// do not know the buffer's size: the caller makes sure that pos + len bits lie
// inside it.
#pragma once

#include <cstdint>

// len bits from bit pos (0 when len <= 0).
uint32_t bits2uint(const unsigned char* buf, int pos, int len);
// The same from *pos, then *pos += len (also when len <= 0, reading nothing).
uint32_t bits2uint(const unsigned char* buf, int* pos, int len);

// As bits2uint with a 64-bit accumulator.
uint64_t bits2uint64(const unsigned char* buf, int pos, int len);
uint64_t bits2uint64(const unsigned char* buf, int* pos, int len);

// As bits2uint, then two's-complement sign extension when 1 <= len <= 31; a
// 32-bit field is returned as read.
int32_t bits2int(const unsigned char* buf, int pos, int len);
int32_t bits2int(const unsigned char* buf, int* pos, int len);

// A 38-bit two's-complement field: the first 32 bits signed times 64 plus the
// next 6 bits unsigned. The cursor form advances by 38.
double bit38d(const unsigned char* buf, int pos);
double bit38d(const unsigned char* buf, int* pos);

// Prints len bytes as "%02x " in rows of colwidth columns, with three blanks
// before the middle column, on standard output. colwidth must be even and
// positive (failed assertion otherwise).
void hexdump(const unsigned char* buf, unsigned len, unsigned colwidth);
