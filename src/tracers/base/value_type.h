// How a field's values lie in its table: numbers of so many bytes, floating
// point or integers, in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// What a read makes of every field's values: single or double precision,
// or each field in (the native form of) its stored type.
enum class Values { Float32, Float64, Stored };

struct ValueType {
    enum Kind : uint8_t { Float, Signed, Unsigned };
    Kind kind = Float;
    uint8_t bytes = 4;  // 2, 4 or 8 for floats (2: IEEE half), 1, 2, 4 or 8 for integers

    friend bool operator==(const ValueType &, const ValueType &) = default;
};

constexpr ValueType FLOAT32{ValueType::Float, 4};
constexpr ValueType FLOAT64{ValueType::Float, 8};

// The type in numpy's notation ("<f4", "|u1").
inline std::string dtype_of(ValueType type)
{
    const char kind = type.kind == ValueType::Float ? 'f' : type.kind == ValueType::Signed ? 'i' : 'u';
    return std::string(type.bytes == 1 ? "|" : "<") + kind + std::to_string(type.bytes);
}

// Value i of a table of `type`, as a double (for the account's lines: the
// widest integers round). A half is widened by its fields.
inline double value_at(ValueType type, const unsigned char *values, uint64_t i)
{
    const unsigned char *at = values + i * type.bytes;
    const auto as = [at]<typename T>(T) {
        T value;
        memcpy(&value, at, sizeof value);
        return static_cast<double>(value);
    };
    switch (type.kind) {
    case ValueType::Float:
        if (type.bytes == 8)
            return as(double{});
        if (type.bytes == 4)
            return as(float{});
        {
            uint16_t half;
            memcpy(&half, at, 2);
            const int exponent = (half >> 10) & 0x1f, mantissa = half & 0x3ff;
            const double sign = half >> 15 ? -1.0 : 1.0;
            if (exponent == 0x1f)
                return mantissa != 0 ? __builtin_nan("") : sign * __builtin_inf();
            return sign * (exponent == 0 ? __builtin_ldexp(mantissa, -24)
                                         : __builtin_ldexp(mantissa | 0x400, exponent - 25));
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
