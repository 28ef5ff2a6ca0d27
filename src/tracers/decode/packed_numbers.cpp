/*
 * Turns integers and floats kept in bit ranges of 1 to 8 byte elements into single precision.
 * packed_number_of comes first: it checks an HDF5 type and records its layout, and the conversion
 * relies on those limits without testing them again. convert_packed then loads each element into a
 * word, most significant byte on top, and cuts the fields out of it. Integers take one pass;
 * floats take a fast pass and, where needed, a second that redoes the exceptional elements.
 */
#include "decode/packed_numbers.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

uint64_t element_word(const PackedNumber &number, const unsigned char *element)
{
    // On a little-endian host the copied bytes already form the word, so only big-endian elements
    // need the swap.
    if (number.bytes == 4) {
        uint32_t word;
        memcpy(&word, element, 4);
        return number.big_endian ? __builtin_bswap32(word) : word;
    }
    uint64_t word = 0;
    // Goes from the most significant byte down: 12 34 stored big-endian and 34 12 stored
    // little-endian both give 0x1234.
    for (unsigned k = 0; k < number.bytes; k++)
        word = word << 8 | element[number.big_endian ? k : number.bytes - 1 - k];
    return word;
}

uint64_t bit_field(uint64_t word, unsigned at, unsigned bits)
{
    // Shifting by 64 is undefined, so a field of the full width goes without a mask.
    return bits >= 64 ? word >> at : (word >> at) & ((uint64_t{1} << bits) - 1);
}

float integer_value(const PackedNumber &number, uint64_t word)
{
    const uint64_t bits = bit_field(word, number.offset, number.precision);
    if (!number.is_signed)
        return static_cast<float>(bits);
    // Puts the field's top bit at bit 63, so that the arithmetic shift back copies the sign
    // downwards: at precision 12, 0xffe moves by 52 each way and gives -2.
    const unsigned unused = 64 - number.precision;
    return static_cast<float>(static_cast<int64_t>(bits << unused) >> unused);
}

float float_value(const PackedNumber &number, uint64_t word)
{
    const bool negative = (word >> number.sign_at) & 1;
    const uint64_t exponent = bit_field(word, number.exponent_at, number.exponent_bits);
    const uint64_t mantissa = bit_field(word, number.mantissa_at, number.mantissa_bits);
    const int bits = static_cast<int>(number.mantissa_bits);
    const int bias = static_cast<int>(number.bias);
    float magnitude;
    if (exponent == (uint64_t{1} << number.exponent_bits) - 1) {
        if (mantissa != 0)
            return std::bit_cast<float>((negative ? 0x80000000u : 0u) | 0x7fffffffu);
        magnitude = INFINITY;
    } else if (exponent == 0) {
        // Without an implied leading bit, subnormals share the scale of exponent 1.
        magnitude = std::ldexp(static_cast<float>(mantissa), 1 - bias - bits);
    } else {
        // With bias 15 and 10 mantissa bits, exponent 15 and mantissa 512 give 1536 * 2^-10 = 1.5.
        magnitude = std::ldexp(static_cast<float>(mantissa | uint64_t{1} << bits),
                               static_cast<int>(exponent) - bias - bits);
    }
    return negative ? -magnitude : magnitude;
}

}  // namespace

// Writes `number` only when it returns true; a rejected type leaves the caller's copy untouched.
bool packed_number_of(hid_t type, PackedNumber *number)
{
    const H5T_class_t type_class = H5Tget_class(type);
    const size_t bytes = H5Tget_size(type);
    const H5T_order_t order = H5Tget_order(type);
    const size_t precision = H5Tget_precision(type);
    const int offset = H5Tget_offset(type);
    // A precision of at least 1 keeps the sign shift in integer_value below 64, and a field that
    // ends within the element lies wholly in its word.
    if ((type_class != H5T_INTEGER && type_class != H5T_FLOAT) || bytes < 1 || bytes > 8 ||
        (order != H5T_ORDER_LE && order != H5T_ORDER_BE) || precision < 1 || offset < 0 ||
        precision + static_cast<size_t>(offset) > 8 * bytes)
        return false;
    PackedNumber found;
    found.bytes = static_cast<unsigned>(bytes);
    found.big_endian = order == H5T_ORDER_BE;
    found.precision = static_cast<unsigned>(precision);
    found.offset = static_cast<unsigned>(offset);
    if (type_class == H5T_INTEGER) {
        const H5T_sign_t sign = H5Tget_sign(type);
        if (sign != H5T_SGN_NONE && sign != H5T_SGN_2)
            return false;
        found.is_signed = sign == H5T_SGN_2;
        *number = found;
        return true;
    }
    size_t sign_at, exponent_at, exponent_bits, mantissa_at, mantissa_bits;
    if (H5Tget_fields(type, &sign_at, &exponent_at, &exponent_bits, &mantissa_at, &mantissa_bits) < 0 ||
        H5Tget_norm(type) != H5T_NORM_IMPLIED || exponent_bits < 1 || exponent_bits > 16 ||
        mantissa_bits < 1 || sign_at >= 8 * bytes || exponent_at + exponent_bits > 8 * bytes ||
        mantissa_at + mantissa_bits > 8 * bytes)
        return false;
    const size_t bias = H5Tget_ebias(type);
    // Exact: a mantissa that fits a float's, the largest finite exponent
    // within a float's, the smallest subnormal no smaller than a float's.
    const long largest = (1L << exponent_bits) - 2 - static_cast<long>(bias);
    // For half precision, largest is 30 - 15 = 15 and smallest is 1 - 15 - 10 = -24, so it passes;
    // a double's 52 mantissa bits fail.
    const long smallest = 1 - static_cast<long>(bias) - static_cast<long>(mantissa_bits);
    if (mantissa_bits > 23 || bias > (size_t{1} << 20) || largest > 127 || smallest < -149)
        return false;
    found.is_float = true;
    found.sign_at = static_cast<unsigned>(sign_at);
    found.exponent_at = static_cast<unsigned>(exponent_at);
    found.exponent_bits = static_cast<unsigned>(exponent_bits);
    found.mantissa_at = static_cast<unsigned>(mantissa_at);
    found.mantissa_bits = static_cast<unsigned>(mantissa_bits);
    found.bias = bias;
    *number = found;
    return true;
}

void convert_packed(const PackedNumber &number, const unsigned char *stored, size_t count,
                    float *values)
{
    if (!number.is_float) {
        for (size_t i = 0; i < count; i++)
            values[i] = integer_value(number, element_word(number, stored + i * number.bytes));
        return;
    }
    // A float's bits made at once where the value is a normal float (its
    // exponent within a float's normal range, not all ones), in a pass
    // without branches; the others made again after it, where there are any.
    const uint64_t top = (uint64_t{1} << number.exponent_bits) - 1;
    // For half precision rebias is 112 and widen is 13: exponent 15 becomes 127, and the 10
    // mantissa bits move to the top of the float's 23.
    const int rebias = 127 - static_cast<int>(number.bias);
    const unsigned widen = 23 - number.mantissa_bits;
    const auto special = [&](uint64_t exponent) {
        // A normal stored value can still be a float subnormal: with bias 130, exponent 1 becomes
        // -2, which no float exponent field can hold.
        const int single = static_cast<int>(exponent) + rebias;
        return exponent == 0 || exponent == top || single <= 0 || single >= 255;
    };
    bool any_special = false;
    for (size_t i = 0; i < count; i++) {
        const uint64_t word = element_word(number, stored + i * number.bytes);
        const uint64_t exponent = bit_field(word, number.exponent_at, number.exponent_bits);
        any_special |= special(exponent);
        const uint32_t sign = static_cast<uint32_t>((word >> number.sign_at) & 1) << 31;
        const auto mantissa = static_cast<uint32_t>(bit_field(word, number.mantissa_at, number.mantissa_bits));
        // The mask keeps an out-of-range exponent from spilling into the sign bit; such an element
        // gets a wrong value here and is replaced below.
        const auto single = static_cast<uint32_t>(static_cast<int>(exponent) + rebias) & 0xff;
        values[i] = std::bit_cast<float>(sign | single << 23 | mantissa << widen);
    }
    if (!any_special)
        return;
    // Reads the elements again from `stored`, so `values` must not overlap it. Zeros have exponent
    // 0 and count as special too.
    for (size_t i = 0; i < count; i++) {
        const uint64_t word = element_word(number, stored + i * number.bytes);
        if (special(bit_field(word, number.exponent_at, number.exponent_bits)))
            values[i] = float_value(number, word);
    }
}
