/*
 * Sorts an HDF5 element type in two ways: by its exact stored form, which tells how its bytes are
 * to be read, and by the plain number type that holds its values. The first is found by comparing
 * with a fixed list of types, then by asking whether the bits can be unpacked; the second is
 * worked out from class, size and floating-point fields, so it also answers for types outside the
 * list. Halves have no predefined type here, so one is built wherever it is needed, and whoever
 * asks for it closes it.
 */
#include "decode/stored_elements.h"

#include "base/hdf5_handle.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The elements of types of the library's own, in the order they are looked for.
constexpr StoredElement KNOWN[] = {
    StoredElement::Float32, StoredElement::Float32Swapped,
    StoredElement::Float64, StoredElement::Float64Swapped,
    StoredElement::Float16, StoredElement::Float16Swapped,
    StoredElement::Int8,    StoredElement::UInt8,
    StoredElement::Int16,   StoredElement::UInt16,
    StoredElement::Int32,   StoredElement::UInt32,
    StoredElement::Int64,   StoredElement::UInt64,
    StoredElement::Int8Swapped,  StoredElement::UInt8Swapped,
    StoredElement::Int16Swapped, StoredElement::UInt16Swapped,
    StoredElement::Int32Swapped, StoredElement::UInt32Swapped,
    StoredElement::Int64Swapped, StoredElement::UInt64Swapped,
};

}  // namespace

// Makes a half by reshaping a copy of the 32-bit float, since predefined types can't be altered.
// The caller owns the id and closes it; H5I_INVALID_HID means a step failed.
hid_t half_type(H5T_order_t order)
{
    const hid_t half = H5Tcopy(H5T_IEEE_F32LE);
    // The fields are moved first: sign at bit 15, 5 exponent bits at 10, 10 mantissa bits at 0.
    // The library refuses to shrink a float to 2 bytes while its fields still lie beyond bit 15.
    if (half < 0 || H5Tset_fields(half, 15, 10, 5, 0, 10) < 0 || H5Tset_size(half, 2) < 0 ||
        H5Tset_ebias(half, 15) < 0 || H5Tset_order(half, order) < 0) {
        H5Tclose(half);
        return H5I_INVALID_HID;
    }
    return half;
}

namespace {

// The stored type of each element but the halves, in the order above. The
// library converts most of these with plain hardware conversions (big-endian
// 32-bit floats and integers after a byte swap), big-endian doubles and
// halves by rules of its own that convert_elements follows; other types are
// left to it.
hid_t type_of(StoredElement element)
{
    // These ids are the library's own and must not be closed, unlike those of half_type. The
    // switch has no default, so a compiler can warn of a new element left out.
    switch (element) {
    case StoredElement::Float32: return H5T_NATIVE_FLOAT;
    case StoredElement::Float32Swapped: return H5T_IEEE_F32BE;
    case StoredElement::Float64: return H5T_NATIVE_DOUBLE;
    case StoredElement::Float64Swapped: return H5T_IEEE_F64BE;
    // No predefined id stands for these. is_stored_as answers for the halves before it gets here,
    // and KNOWN does not list Packed.
    case StoredElement::Packed:
    case StoredElement::Float16:
    case StoredElement::Float16Swapped: break;
    case StoredElement::Int8: return H5T_NATIVE_INT8;
    case StoredElement::UInt8: return H5T_NATIVE_UINT8;
    case StoredElement::Int16: return H5T_NATIVE_INT16;
    case StoredElement::UInt16: return H5T_NATIVE_UINT16;
    case StoredElement::Int32: return H5T_NATIVE_INT32;
    case StoredElement::UInt32: return H5T_NATIVE_UINT32;
    case StoredElement::Int64: return H5T_NATIVE_INT64;
    case StoredElement::UInt64: return H5T_NATIVE_UINT64;
    case StoredElement::Int8Swapped: return H5T_STD_I8BE;
    case StoredElement::UInt8Swapped: return H5T_STD_U8BE;
    case StoredElement::Int16Swapped: return H5T_STD_I16BE;
    case StoredElement::UInt16Swapped: return H5T_STD_U16BE;
    case StoredElement::Int32Swapped: return H5T_STD_I32BE;
    case StoredElement::UInt32Swapped: return H5T_STD_U32BE;
    case StoredElement::Int64Swapped: return H5T_STD_I64BE;
    case StoredElement::UInt64Swapped: return H5T_STD_U64BE;
    }
    return H5I_INVALID_HID;
}

// On such a host the native types are the little-endian ones, so they and the BE types of the
// Swapped elements never coincide.
static_assert(std::endian::native == std::endian::little, "the stored forms assume a little-endian host");

// Whether `type` is that of `element`. A half is made for the question, as
// HDF5 has none of its own, and closed again; only a 2-byte float needs it.
bool is_stored_as(hid_t type, StoredElement element)
{
    if (element == StoredElement::Float16 || element == StoredElement::Float16Swapped) {
        if (H5Tget_class(type) != H5T_FLOAT || H5Tget_size(type) != 2)
            return false;
        const Handle half(half_type(element == StoredElement::Float16 ? H5T_ORDER_LE
                                                                      : H5T_ORDER_BE),
                          H5Tclose);
        return half.get() >= 0 && H5Tequal(type, half.get()) > 0;
    }
    // H5Tequal is negative on an error, which counts as no match.
    return H5Tequal(type, type_of(element)) > 0;
}

}  // namespace

// Fills `packed` only where no listed type matches. `element` is Packed even when the result is
// false, so callers must go by the result and not by the element.
bool stored_element_of(hid_t type, StoredElement *element, PackedNumber *packed)
{
    for (const StoredElement known : KNOWN)
        if (is_stored_as(type, known)) {
            *element = known;
            return true;
        }
    *element = StoredElement::Packed;
    return packed_number_of(type, packed);
}

// Drops the byte order: both orders of an element give the same kind and size, that of the values
// once swapped.
ValueType value_type_of(StoredElement element)
{
    switch (element) {
    case StoredElement::Packed: break;
    case StoredElement::Float32:
    case StoredElement::Float32Swapped: return FLOAT32;
    case StoredElement::Float64:
    case StoredElement::Float64Swapped: return FLOAT64;
    case StoredElement::Float16:
    case StoredElement::Float16Swapped: return {ValueType::Float, 2};
    case StoredElement::Int8:
    case StoredElement::Int8Swapped: return {ValueType::Signed, 1};
    case StoredElement::UInt8:
    case StoredElement::UInt8Swapped: return {ValueType::Unsigned, 1};
    case StoredElement::Int16:
    case StoredElement::Int16Swapped: return {ValueType::Signed, 2};
    case StoredElement::UInt16:
    case StoredElement::UInt16Swapped: return {ValueType::Unsigned, 2};
    case StoredElement::Int32:
    case StoredElement::Int32Swapped: return {ValueType::Signed, 4};
    case StoredElement::UInt32:
    case StoredElement::UInt32Swapped: return {ValueType::Unsigned, 4};
    case StoredElement::Int64:
    case StoredElement::Int64Swapped: return {ValueType::Signed, 8};
    case StoredElement::UInt64:
    case StoredElement::UInt64Swapped: return {ValueType::Unsigned, 8};
    }
    return {ValueType::Float, 0};  // a Packed element has its own bits
}

bool stored_as_is(StoredElement element)
{
    switch (element) {
    case StoredElement::Float32Swapped:
    case StoredElement::Float64Swapped:
    case StoredElement::Float16Swapped:
    case StoredElement::Int16Swapped:
    case StoredElement::UInt16Swapped:
    case StoredElement::Int32Swapped:
    case StoredElement::UInt32Swapped:
    case StoredElement::Int64Swapped:
    case StoredElement::UInt64Swapped:
    case StoredElement::Packed: return false;
    // Int8Swapped and UInt8Swapped land here too: one byte has no order to undo, though the
    // library tells their types from the native ones.
    default: return true;
    }
}

// Whether an IEEE float of `to_exponent` and `to_mantissa` bits holds every
// value of one of `exponent` bits biased by `bias` and `mantissa` bits, its
// subnormals included.
static bool holds(size_t exponent, size_t bias, size_t mantissa, size_t to_exponent,
                  size_t to_mantissa)
{
    // The limit on the exponent's width keeps the shift below within range; a wider mantissa would
    // lose digits whatever the exponents.
    if (exponent > 16 || mantissa > to_mantissa)
        return false;
    const auto to_bias = static_cast<int64_t>((size_t{1} << (to_exponent - 1)) - 1);
    // The all-ones exponent is the infinities and NaNs of both.
    const auto top = static_cast<int64_t>((size_t{1} << exponent) - 2) - static_cast<int64_t>(bias);
    // The power of two of the smallest subnormal. For a half (5 bits, bias 15, 10 mantissa bits)
    // held by a 32-bit float, `top` is 30 - 15 = 15, against 127 at most, and `least` is 1 - 15 -
    // 10 = -24, against -149 at least, so it fits. A double held by a double meets both limits
    // exactly, at 1023 and -1074.
    const int64_t least = 1 - static_cast<int64_t>(bias) - static_cast<int64_t>(mantissa);
    return top <= to_bias && least >= 1 - to_bias - static_cast<int64_t>(to_mantissa);
}

// Gives the smallest of the value types that holds every value of `type`. `why` is written only
// for integers of a refused size and floats too wide for a double; other refusals leave it as it
// was, so callers need words of their own for those.
bool stored_value_type(hid_t type, ValueType *out, std::string *why)
{
    char text[160];
    const H5T_class_t type_class = H5Tget_class(type);
    const size_t bytes = H5Tget_size(type);
    if (type_class == H5T_ENUM) {
        // An enum is stored as its base integer, so the base answers for it; the handle closes the
        // type that H5Tget_super opened.
        const Handle base(H5Tget_super(type), H5Tclose);
        return base.get() >= 0 && stored_value_type(base.get(), out, why);
    }
    if (type_class == H5T_INTEGER) {
        const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
        if (bytes == 0 || bytes > 8) {
            snprintf(text, sizeof text, "stores integers of %zu bytes, more than 8", bytes);
            *why = text;
            return false;
        }
        out->kind = is_signed ? ValueType::Signed : ValueType::Unsigned;
        // Odd sizes round up to the next hardware integer: 3 bytes give 4, and 5 to 7 give 8. Only
        // the size counts here, not the precision.
        out->bytes = static_cast<uint8_t>(bytes <= 1 ? 1 : bytes <= 2 ? 2 : bytes <= 4 ? 4 : 8);
        return true;
    }
    if (type_class != H5T_FLOAT)
        return false;
    size_t sign = 0, exponent_at = 0, exponent_bits = 0, mantissa_at = 0, mantissa_bits = 0;
    if (H5Tget_fields(type, &sign, &exponent_at, &exponent_bits, &mantissa_at, &mantissa_bits) < 0)
        return false;
    out->kind = ValueType::Float;
    // The half must have the type's own byte order, or H5Tequal would tell them apart for that
    // alone.
    const Handle half(half_type(H5Tget_order(type) == H5T_ORDER_BE ? H5T_ORDER_BE : H5T_ORDER_LE),
                      H5Tclose);
    // Asked before the wider floats, since a half would also pass as 4 bytes. A 2-byte float of
    // other fields, say 8 exponent bits biased by 127 and 7 mantissa bits, fails here and gets 4.
    if (half.get() >= 0 && H5Tequal(type, half.get()) > 0)
        out->bytes = 2;
    else if (holds(exponent_bits, H5Tget_ebias(type), mantissa_bits, 8, 23))
        out->bytes = 4;
    else if (holds(exponent_bits, H5Tget_ebias(type), mantissa_bits, 11, 52))
        out->bytes = 8;
    else {
        snprintf(text, sizeof text, "stores floating-point numbers of %zu exponent bits "
                 "biased by %zu and %zu mantissa bits, which a double does not hold",
                 exponent_bits, H5Tget_ebias(type), mantissa_bits);
        *why = text;
        return false;
    }
    return true;
}

// Each branch makes a new id, copying even the predefined types, so that the caller can close the
// result without asking which it got.
hid_t memory_type_of(ValueType type)
{
    // A float of any size but 2 and 4 becomes a double, the size 0 that value_type_of gives Packed
    // included.
    if (type.kind == ValueType::Float)
        return type.bytes == 2   ? half_type(H5T_ORDER_LE)
               : type.bytes == 4 ? H5Tcopy(H5T_NATIVE_FLOAT)
                                 : H5Tcopy(H5T_NATIVE_DOUBLE);
    const bool is_signed = type.kind == ValueType::Signed;
    switch (type.bytes) {
    case 1: return H5Tcopy(is_signed ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8);
    case 2: return H5Tcopy(is_signed ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16);
    case 4: return H5Tcopy(is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32);
    default: return H5Tcopy(is_signed ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64);
    }
}
