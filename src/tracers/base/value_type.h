// How a field's values lie in its table: numbers of so many bytes, floating
// point or integers, in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The values an entry of a field whose entries are rows of `columns` values
// (0: of one dimension, one value an entry).
constexpr uint64_t values_an_entry(uint64_t columns)
{
    return columns > 0 ? columns : 1;
}

// The type in numpy's notation ("<f4", "|u1").
inline std::string dtype_of(ValueType type)
{
    const char kind = type.kind == ValueType::Float ? 'f' : type.kind == ValueType::Signed ? 'i' : 'u';
    return std::string(type.bytes == 1 ? "|" : "<") + kind + std::to_string(type.bytes);
}
