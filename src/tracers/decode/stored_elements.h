// Stored element types that the program converts itself (to single or
// double precision, or to their own type in the machine's byte order),
// exactly as the HDF5 library's own conversion would.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <hdf5.h>

#include "base/value_type.h"
#include "decode/packed_numbers.h"

// "Swapped": stored big-endian. Float16: IEEE half precision, as h5py and
// numpy store it. Packed: a number in bit fields of its own (packed_numbers.h).
enum class StoredElement { Packed, Float32, Float32Swapped, Float64, Float64Swapped, Float16,
                           Float16Swapped, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64,
                           UInt64, Int8Swapped, UInt8Swapped, Int16Swapped, UInt16Swapped,
                           Int32Swapped, UInt32Swapped, Int64Swapped, UInt64Swapped };

// The element of a stored type, where the program can convert it exactly
// (`packed` describes a Packed one): false where the type takes the
// library's own read.
bool stored_element_of(hid_t type, StoredElement *element, PackedNumber *packed);

// IEEE half precision in the given byte order, as h5py and numpy store it
// (the caller closes it).
hid_t half_type(H5T_order_t order);

// The value type of a field read in its stored type: its size and sign for
// integers (an enumeration's base), the smallest float that holds its
// fields for floats; false, with why where one says, where none holds it.
bool stored_value_type(hid_t type, ValueType *out, std::string *why);

// A copy of the library's type for values of `type` in memory (the caller
// closes it).
hid_t memory_type_of(ValueType type);

// The library's conversion from double: values beyond the float range
// become infinities (where a cast would round some of them to FLT_MAX);
// the rest, NaNs included, convert as the hardware converts them.
inline float float_of(double value)
{
    if (value > static_cast<double>(FLT_MAX))
        return INFINITY;
    if (value < -static_cast<double>(FLT_MAX))
        return -INFINITY;
    return static_cast<float>(value);
}

// The library converts big-endian doubles by its own rules, not the
// hardware's: a NaN becomes the NaN of all mantissa bits set, and a value in
// the normal float range rounds half away from zero. Where it goes wrong
// itself (values beyond the float range, and those that round to float
// subnormals, for which it drops a carry), the little-endian rule holds.
inline float float_of_swapped_double(uint64_t stored)
{
    const uint64_t bits = __builtin_bswap64(stored);
    const uint32_t sign = static_cast<uint32_t>(bits >> 63) << 31;
    const uint64_t magnitude = bits & ~(uint64_t{1} << 63);
    const double value = std::bit_cast<double>(bits);
    uint32_t single;
    if (std::isnan(value))
        single = sign | 0x7fffffffu;
    else if (!(std::fabs(value) >= static_cast<double>(FLT_MIN)) ||
             std::fabs(value) > static_cast<double>(FLT_MAX))
        return float_of(value);
    else  // half a float's last place added, then the 29 bits beyond it dropped
        single = sign | static_cast<uint32_t>(((magnitude + (uint64_t{1} << 28)) >> 29) -
                                              (uint64_t{1023 - 127} << 23));
    return std::bit_cast<float>(single);
}

// Every half is a float exactly; a NaN becomes, as the library makes it,
// the NaN of all mantissa bits set.
inline float float_of_half(uint16_t half)
{
    const uint32_t sign = static_cast<uint32_t>(half >> 15) << 31;
    const uint32_t exponent = (half >> 10) & 0x1f, mantissa = half & 0x3ffu;
    if (exponent == 0x1f)
        return std::bit_cast<float>(sign | (mantissa != 0 ? 0x7fffffffu : 0x7f800000u));
    if (exponent != 0)
        return std::bit_cast<float>(sign | (exponent + 127 - 15) << 23 | mantissa << 13);
    // Subnormal: mantissa times 2^-24, exact in a float.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
}

// Value i of a table of `type`, as a double (for the account's lines: the
// widest integers round; a half is a float exactly).
inline double value_at(ValueType type, const unsigned char *values, uint64_t i)
{
    const unsigned char *at = values + i * type.bytes;
    const auto as = [at]<typename T>(T) {
        T value;
        memcpy(&value, at, sizeof value);
        return static_cast<double>(value);
    };
    switch (type.kind) {
    case ValueType::Float: {
        if (type.bytes == 8)
            return as(double{});
        if (type.bytes == 4)
            return as(float{});
        uint16_t half;
        memcpy(&half, at, 2);
        return float_of_half(half);
    }
    case ValueType::Signed:
        return type.bytes == 1 ? as(int8_t{}) : type.bytes == 2 ? as(int16_t{})
             : type.bytes == 4 ? as(int32_t{}) : as(int64_t{});
    case ValueType::Unsigned:
        return type.bytes == 1 ? as(uint8_t{}) : type.bytes == 2 ? as(uint16_t{})
             : type.bytes == 4 ? as(uint32_t{}) : as(uint64_t{});
    }
    return 0.0;
}

// Native numbers: the library converts them as the hardware does (doubles
// to floats by float_of).
template <typename Stored, typename Out>
void convert_native(const unsigned char *stored, size_t count, Out *values)
{
    for (size_t i = 0; i < count; i++) {
        Stored value;
        memcpy(&value, stored + i * sizeof(Stored), sizeof(Stored));
        if constexpr (std::is_same_v<Stored, double> && std::is_same_v<Out, float>)
            values[i] = float_of(value);
        else
            values[i] = static_cast<Out>(value);
    }
}

template <typename Bits>
Bits swapped(Bits bits)
{
    if constexpr (sizeof(Bits) == 1)
        return bits;
    else if constexpr (sizeof(Bits) == 2)
        return __builtin_bswap16(bits);
    else if constexpr (sizeof(Bits) == 4)
        return __builtin_bswap32(bits);
    else
        return __builtin_bswap64(bits);
}

// Big-endian integers: the library swaps their bytes and converts them as
// the hardware converts them (to the nearest float, ties to even).
template <typename Stored, typename Out>
void convert_swapped(const unsigned char *stored, size_t count, Out *values)
{
    using Bits = std::make_unsigned_t<Stored>;
    for (size_t i = 0; i < count; i++) {
        Bits bits;
        memcpy(&bits, stored + i * sizeof(Stored), sizeof(Stored));
        values[i] = static_cast<Out>(static_cast<Stored>(swapped(bits)));
    }
}

// A float converted as the library's own rules (not the hardware's) widen
// it: a NaN becomes the NaN of all mantissa bits set, its sign kept.
template <typename Out>
Out widened_by_the_library(float value)
{
    if constexpr (std::is_same_v<Out, double>)
        if (std::isnan(value))
            return std::bit_cast<double>((std::signbit(value) ? uint64_t{1} << 63 : 0) |
                                         0x7fffffffffffffffu);
    return static_cast<Out>(value);
}

// Converts `count` stored elements to Out: float, or double (no Packed).
template <typename Out>
void convert_to(StoredElement element, const PackedNumber &packed, const unsigned char *stored,
                size_t count, Out *values)
{
    switch (element) {
    case StoredElement::Packed:
        if constexpr (std::is_same_v<Out, float>)
            convert_packed(packed, stored, count, values);
        break;
    case StoredElement::Float32: convert_native<float>(stored, count, values); break;
    case StoredElement::Float32Swapped:
        for (size_t i = 0; i < count; i++) {
            uint32_t bits;
            memcpy(&bits, stored + 4 * i, 4);
            values[i] = widened_by_the_library<Out>(std::bit_cast<float>(swapped(bits)));
        }
        break;
    case StoredElement::Float64: convert_native<double>(stored, count, values); break;
    case StoredElement::Float64Swapped:
        for (size_t i = 0; i < count; i++) {
            uint64_t bits;
            memcpy(&bits, stored + 8 * i, 8);
            if constexpr (std::is_same_v<Out, float>)
                values[i] = float_of_swapped_double(bits);
            else
                values[i] = std::bit_cast<double>(swapped(bits));
        }
        break;
    case StoredElement::Float16:
    case StoredElement::Float16Swapped:
        for (size_t i = 0; i < count; i++) {
            uint16_t bits;
            memcpy(&bits, stored + 2 * i, 2);
            if (element == StoredElement::Float16Swapped)
                bits = swapped(bits);
            values[i] = widened_by_the_library<Out>(float_of_half(bits));
        }
        break;
    case StoredElement::Int8: convert_native<int8_t>(stored, count, values); break;
    case StoredElement::UInt8: convert_native<uint8_t>(stored, count, values); break;
    case StoredElement::Int16: convert_native<int16_t>(stored, count, values); break;
    case StoredElement::UInt16: convert_native<uint16_t>(stored, count, values); break;
    case StoredElement::Int32: convert_native<int32_t>(stored, count, values); break;
    case StoredElement::UInt32: convert_native<uint32_t>(stored, count, values); break;
    case StoredElement::Int64: convert_native<int64_t>(stored, count, values); break;
    case StoredElement::UInt64: convert_native<uint64_t>(stored, count, values); break;
    case StoredElement::Int8Swapped: convert_native<int8_t>(stored, count, values); break;
    case StoredElement::UInt8Swapped: convert_native<uint8_t>(stored, count, values); break;
    case StoredElement::Int16Swapped: convert_swapped<int16_t>(stored, count, values); break;
    case StoredElement::UInt16Swapped: convert_swapped<uint16_t>(stored, count, values); break;
    case StoredElement::Int32Swapped: convert_swapped<int32_t>(stored, count, values); break;
    case StoredElement::UInt32Swapped: convert_swapped<uint32_t>(stored, count, values); break;
    case StoredElement::Int64Swapped: convert_swapped<int64_t>(stored, count, values); break;
    case StoredElement::UInt64Swapped: convert_swapped<uint64_t>(stored, count, values); break;
    }
}

// The type a stored element is in memory, in the machine's byte order.
ValueType value_type_of(StoredElement element);

// Whether the element is its value type's bytes as they are (no swap).
bool stored_as_is(StoredElement element);

// Whether convert_elements makes `out` of the element exactly as the
// library would: single precision of every element, double precision of
// all but Packed ones, and each element's own value type.
inline bool converts_to(StoredElement element, ValueType out)
{
    if (out == FLOAT32)
        return true;
    if (element == StoredElement::Packed)
        return false;
    return out == FLOAT64 || value_type_of(element) == out;
}

template <typename Bits>
void swap_each(const unsigned char *stored, size_t count, unsigned char *values)
{
    for (size_t i = 0; i < count; i++) {
        Bits bits;
        memcpy(&bits, stored + i * sizeof(Bits), sizeof(Bits));
        bits = swapped(bits);
        memcpy(values + i * sizeof(Bits), &bits, sizeof(Bits));
    }
}

// Converts `count` stored elements into values of `out` (converts_to).
inline void convert_elements(StoredElement element, const PackedNumber &packed,
                             const unsigned char *stored, size_t count, ValueType out,
                             unsigned char *values)
{
    if (out == FLOAT32) {
        convert_to(element, packed, stored, count, reinterpret_cast<float *>(values));
    } else if (out == FLOAT64 && value_type_of(element) != FLOAT64) {
        convert_to(element, packed, stored, count, reinterpret_cast<double *>(values));
    } else if (stored_as_is(element)) {
        memcpy(values, stored, count * out.bytes);
    } else if (out.bytes == 2) {
        swap_each<uint16_t>(stored, count, values);
    } else if (out.bytes == 4) {
        swap_each<uint32_t>(stored, count, values);
    } else {
        swap_each<uint64_t>(stored, count, values);
    }
}
