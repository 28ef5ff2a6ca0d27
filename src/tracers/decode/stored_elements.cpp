#include "decode/stored_elements.h"

#include "base/hdf5_handle.h"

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

// IEEE half precision in the given byte order, as h5py and numpy store it.
hid_t half_type(H5T_order_t order)
{
    const hid_t half = H5Tcopy(H5T_IEEE_F32LE);
    if (half < 0 || H5Tset_fields(half, 15, 10, 5, 0, 10) < 0 || H5Tset_size(half, 2) < 0 ||
        H5Tset_ebias(half, 15) < 0 || H5Tset_order(half, order) < 0) {
        H5Tclose(half);
        return H5I_INVALID_HID;
    }
    return half;
}

// The stored type of each element but the halves, in the order above. The
// library converts most of these with plain hardware conversions (big-endian
// 32-bit floats and integers after a byte swap), big-endian doubles and
// halves by rules of its own that convert_elements follows; other types are
// left to it.
hid_t type_of(StoredElement element)
{
    switch (element) {
    case StoredElement::Float32: return H5T_NATIVE_FLOAT;
    case StoredElement::Float32Swapped: return H5T_IEEE_F32BE;
    case StoredElement::Float64: return H5T_NATIVE_DOUBLE;
    case StoredElement::Float64Swapped: return H5T_IEEE_F64BE;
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
    return H5Tequal(type, type_of(element)) > 0;
}

}  // namespace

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
