// Numbers stored in bit fields of their own: integers of fewer bits than
// their size, or at an offset, and floating-point types of other exponent
// and mantissa widths, as the n-bit filter and reduced-precision writers
// leave them. The program converts those whose every value is a float
// exactly, as the library does; the rest are the library's to convert.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

struct PackedNumber {
    unsigned bytes = 0;       // 1 to 8
    bool big_endian = false;
    bool is_float = false;
    bool is_signed = false;   // integers: two's complement
    unsigned precision = 0, offset = 0;  // integers: the bits of the value
    // Floating point: bit positions within the element.
    unsigned sign_at = 0, exponent_at = 0, exponent_bits = 0, mantissa_at = 0, mantissa_bits = 0;
    uint64_t bias = 0;
};

// Whether the program converts elements of `type` itself: integers of any
// precision and offset, and floats (normalised with an implied leading bit)
// whose values, subnormals included, are all floats exactly; fills `number`.
bool packed_number_of(hid_t type, PackedNumber *number);

// Converts `count` elements to single precision: integers as the hardware
// rounds them, floats exactly, a NaN as the NaN of all mantissa bits set.
void convert_packed(const PackedNumber &number, const unsigned char *stored, size_t count,
                    float *values);
