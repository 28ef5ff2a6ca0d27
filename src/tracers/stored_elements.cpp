#include "stored_elements.h"

namespace {

struct Known {
    StoredElement element;
    size_t bytes;
};

constexpr Known KNOWN[] = {
    {StoredElement::Float32, 4}, {StoredElement::Float32Swapped, 4}, {StoredElement::Float64, 8},
    {StoredElement::Int8, 1},    {StoredElement::UInt8, 1},          {StoredElement::Int16, 2},
    {StoredElement::UInt16, 2},  {StoredElement::Int32, 4},          {StoredElement::UInt32, 4},
    {StoredElement::Int64, 8},   {StoredElement::UInt64, 8},
};

// The stored type of each element, in the order above. The library converts
// these with plain hardware conversions (big-endian 32-bit floats by a byte
// swap alone); other types, big-endian doubles and integers among them, go
// through its own rounding, and are left to it.
hid_t type_of(StoredElement element)
{
    switch (element) {
    case StoredElement::Float32: return H5T_NATIVE_FLOAT;
    case StoredElement::Float32Swapped: return H5T_IEEE_F32BE;
    case StoredElement::Float64: return H5T_NATIVE_DOUBLE;
    case StoredElement::Int8: return H5T_NATIVE_INT8;
    case StoredElement::UInt8: return H5T_NATIVE_UINT8;
    case StoredElement::Int16: return H5T_NATIVE_INT16;
    case StoredElement::UInt16: return H5T_NATIVE_UINT16;
    case StoredElement::Int32: return H5T_NATIVE_INT32;
    case StoredElement::UInt32: return H5T_NATIVE_UINT32;
    case StoredElement::Int64: return H5T_NATIVE_INT64;
    case StoredElement::UInt64: return H5T_NATIVE_UINT64;
    }
    return H5I_INVALID_HID;
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "the stored forms assume a little-endian host");

bool stored_element_of(hid_t type, StoredElement *element)
{
    for (const Known &known : KNOWN)
        if (H5Tequal(type, type_of(known.element)) > 0) {
            *element = known.element;
            return true;
        }
    return false;
}

size_t stored_element_bytes(StoredElement element)
{
    for (const Known &known : KNOWN)
        if (known.element == element)
            return known.bytes;
    return 0;
}
