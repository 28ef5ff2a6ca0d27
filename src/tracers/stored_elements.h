// Stored element types that the program converts to single precision
// itself, exactly as the HDF5 library's own conversion would.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <hdf5.h>

enum class StoredElement { Float32, Float32Swapped, Float64, Int8, UInt8, Int16, UInt16, Int32,
                           UInt32, Int64, UInt64 };

// The element of a stored type, where the program can convert it exactly:
// false where the type takes the library's own read.
bool stored_element_of(hid_t type, StoredElement *element);

size_t stored_element_bytes(StoredElement element);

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

template <typename Stored>
void convert_native(const unsigned char *stored, size_t count, float *values)
{
    for (size_t i = 0; i < count; i++) {
        Stored value;
        memcpy(&value, stored + i * sizeof(Stored), sizeof(Stored));
        if constexpr (std::is_same_v<Stored, double>)
            values[i] = float_of(value);
        else
            values[i] = static_cast<float>(value);
    }
}

// Converts `count` stored elements to single precision.
inline void convert_elements(StoredElement element, const unsigned char *stored, size_t count,
                             float *values)
{
    switch (element) {
    case StoredElement::Float32: memcpy(values, stored, count * sizeof(float)); break;
    case StoredElement::Float32Swapped:
        for (size_t i = 0; i < count; i++) {
            uint32_t bits;
            memcpy(&bits, stored + 4 * i, 4);
            bits = __builtin_bswap32(bits);
            memcpy(values + i, &bits, 4);
        }
        break;
    case StoredElement::Float64: convert_native<double>(stored, count, values); break;
    case StoredElement::Int8: convert_native<int8_t>(stored, count, values); break;
    case StoredElement::UInt8: convert_native<uint8_t>(stored, count, values); break;
    case StoredElement::Int16: convert_native<int16_t>(stored, count, values); break;
    case StoredElement::UInt16: convert_native<uint16_t>(stored, count, values); break;
    case StoredElement::Int32: convert_native<int32_t>(stored, count, values); break;
    case StoredElement::UInt32: convert_native<uint32_t>(stored, count, values); break;
    case StoredElement::Int64: convert_native<int64_t>(stored, count, values); break;
    case StoredElement::UInt64: convert_native<uint64_t>(stored, count, values); break;
    }
}
