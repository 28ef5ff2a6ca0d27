/*
 * Decodes one array entry into a chunk's place; hold_places must pass first, since place subtracts
 * the field widths unchecked.
 */
#include "format/chunk_index.h"

bool ArrayEntries::hold_places() const
{
    const size_t address_bytes = static_cast<size_t>(offset_bytes);
    // With 8-byte addresses a filtered entry is 13 to 20 bytes wide, which leaves 1 to 8 for the
    // stored size.
    return filtered ? entry_bytes > address_bytes + 4 && entry_bytes - address_bytes - 4 <= 8
                    : entry_bytes == address_bytes;
}

bool ArrayEntries::place(const MappedFile &file, const unsigned char *entry, uint64_t chunk_bytes,
                         ChunkPlace *place, const char *structure, const char **damage) const
{
    const size_t size_bytes = filtered ? entry_bytes - static_cast<size_t>(offset_bytes) - 4 : 0;
    const uint64_t address = little_endian(entry, offset_bytes);
    const uint64_t bytes =
        filtered ? little_endian(entry + offset_bytes, static_cast<int>(size_bytes)) : chunk_bytes;
    // Tested before the size, so that a chunk never written whose size is 0 does not count as
    // damage.
    if (undefined(address, offset_bytes))
        return false;  // never written
    if (bytes == 0)
        return damaged(damage, structure);
    if (!inside(file, address, bytes))
        return false;  // a chunk that can't be read: the library's reads tell
    *place = {file.base + address, bytes,
              filtered ? static_cast<uint32_t>(little_endian(entry + offset_bytes + size_bytes, 4))
                       : 0};
    return true;
}
