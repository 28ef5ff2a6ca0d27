#include "checks/parameter_check.h"

#include <cinttypes>

#include "base/hdf5_handle.h"
#include "base/read_failure.h"
#include "decode/chunk_filters.h"

namespace {

// A number's bits as the library holds them; false where they can't be had.
bool stored_type_of(hid_t type, StoredType *stored)
{
    Handle base(H5Tget_class(type) == H5T_ENUM ? H5Tget_super(type) : H5Tcopy(type), H5Tclose);
    const H5T_class_t type_class = H5Tget_class(base.get());
    const H5T_order_t order = H5Tget_order(base.get());
    stored->is_float = type_class == H5T_FLOAT;
    stored->bytes = H5Tget_size(base.get());
    stored->big_endian = order == H5T_ORDER_BE;
    stored->is_signed = type_class == H5T_INTEGER && H5Tget_sign(base.get()) == H5T_SGN_2;
    const int precision = H5Tget_precision(base.get()), offset = H5Tget_offset(base.get());
    stored->precision = precision > 0 ? static_cast<size_t>(precision) : 0;
    stored->offset = offset >= 0 ? static_cast<size_t>(offset) : 0;
    return base.get() >= 0 && order >= 0 && stored->bytes > 0 && precision > 0 && offset >= 0;
}

// Whether a float's sign, exponent and mantissa lie inside its elements.
bool float_fields_fit(hid_t type, size_t bits)
{
    size_t sign = 0, exponent_at = 0, exponent_bits = 0, mantissa_at = 0, mantissa_bits = 0;
    return H5Tget_fields(type, &sign, &exponent_at, &exponent_bits, &mantissa_at,
                         &mantissa_bits) >= 0 &&
           sign < bits && exponent_at <= bits && exponent_bits <= bits - exponent_at &&
           mantissa_at <= bits && mantissa_bits <= bits - mantissa_at;
}

}  // namespace

void check_parameters(hid_t dataset, const StoredField &stored, const char *file_name,
                      const char *field)
{
    const Handle type(H5Dget_type(dataset), H5Tclose);
    StoredType number;
    Require(type.get() >= 0 && stored_type_of(type.get(), &number),
            "Can't get the element type of dataset \"%s\" in snapshot file \"%s\"", field,
            file_name);
    const size_t bits = 8 * number.bytes;
    Require(number.precision <= bits && number.offset <= bits - number.precision,
            "Dataset \"%s\" in snapshot file \"%s\" has a damaged element type: %zu bits at "
            "offset %zu do not fit in its %zu-byte elements: the file is damaged", field,
            file_name, number.precision, number.offset, number.bytes);
    Require(!number.is_float || float_fields_fit(type.get(), bits),
            "Dataset \"%s\" in snapshot file \"%s\" has a damaged element type: its sign, "
            "exponent and mantissa do not fit in its %zu-byte elements: the file is damaged",
            field, file_name, number.bytes);
    if (stored.layout != H5D_CHUNKED)
        return;
    const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
    Require(properties.get() >= 0, "Can't get the filters of dataset \"%s\" in snapshot file "
            "\"%s\"", field, file_name);
    const std::string damage = filter_damage(properties.get(), number, stored.chunk_entries);
    Require(damage.empty(), "Dataset \"%s\" in snapshot file \"%s\" has damaged filter "
            "parameters: %s: the file is damaged", field, file_name, damage.c_str());
}

void check_unfiltered_chunks(hid_t dataset, const StoredField &stored, const char *file_name,
                             const char *field)
{
    if (!stored.mapped || stored.places.empty())
        return;
    const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
    const int filters = properties.get() >= 0 ? H5Pget_nfilters(properties.get()) : -1;
    uint64_t chunk_bytes = 0;
    if (filters <= 0 || filters > 32 ||
        __builtin_mul_overflow(stored.chunk_entries, uint64_t{stored.element_bytes}, &chunk_bytes))
        return;  // the library's own checks, or the chunk check's, have told
    const uint32_t every = filters == 32 ? UINT32_MAX : (uint32_t{1} << filters) - 1;
    for (const ChunkPlace &place : stored.places)
        Require((place.mask & every) != every || place.bytes >= chunk_bytes,
                "Dataset \"%s\" in snapshot file \"%s\" stores %" PRIu64 " bytes for a chunk "
                "that skips every filter, where its entries take %" PRIu64 ": the file is "
                "damaged", field, file_name, place.bytes, chunk_bytes);
}
