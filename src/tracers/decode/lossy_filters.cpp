#include "decode/lossy_filters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The library's codes in the filters' parameters.
constexpr unsigned NBIT_ATOMIC = 1;
constexpr unsigned SCALE_DECIMAL = 0, SCALE_INTEGER = 2;
constexpr unsigned CLASS_INTEGER = 0, CLASS_FLOAT = 1;

// The scale-offset chunk's header: its offsets' width (4 bytes,
// little-endian), the width of the minimum (one byte: 8), the minimum (8
// bytes), then room to 21 bytes.
constexpr size_t HEADER_BYTES = 21;

// Reads `bits` (at most 64) of a stream most significant first, from bit
// `at` of `data`, which holds them all.
[[gnu::always_inline]] inline uint64_t stream_bits(const unsigned char *data, size_t bytes,
                                                  uint64_t at, unsigned bits)
{
    if (bits == 0)
        return 0;
    const size_t byte = at / 8;
    const unsigned skip = at % 8;
    uint64_t high = 0;
    if (byte + 8 <= bytes) {
        memcpy(&high, data + byte, 8);
        high = __builtin_bswap64(high);
        // Up to 57 bits lie in these eight bytes after the skip.
        if (bits + skip <= 64)
            return high << skip >> (64 - bits);
    } else {
        for (size_t k = 0; k < 8; k++)
            high = high << 8 | (byte + k < bytes ? data[byte + k] : 0);
    }
    // Past the end, zeros (never part of the value).
    const unsigned low = byte + 8 < bytes ? data[byte + 8] : 0;
    const uint64_t window = skip == 0 ? high : high << skip | low >> (8 - skip);
    return window >> (64 - bits);
}

void store_word(uint64_t word, unsigned bytes, bool big_endian, unsigned char *element)
{
    for (unsigned k = 0; k < bytes; k++)
        element[big_endian ? bytes - 1 - k : k] = static_cast<unsigned char>(word >> (8 * k));
}

uint64_t load_word(const unsigned char *element, unsigned bytes, bool big_endian)
{
    uint64_t word = 0;
    for (unsigned k = 0; k < bytes; k++)
        word |= uint64_t{element[big_endian ? bytes - 1 - k : k]} << (8 * k);
    return word;
}

// Stores `count` words made by `word_of(i)` as elements of `bytes` in their
// order: 1-, 2-, 4- and 8-byte elements by whole words, the rest byte by byte.
template <typename WordOf>
void store_elements(uint64_t count, unsigned bytes, bool big_endian, unsigned char *out,
                    WordOf word_of)
{
    const auto whole = [&]<typename Word>(Word) {
        for (uint64_t i = 0; i < count; i++) {
            Word word = static_cast<Word>(word_of(i));
            if (big_endian) {
                if constexpr (sizeof(Word) == 2)
                    word = __builtin_bswap16(word);
                else if constexpr (sizeof(Word) == 4)
                    word = __builtin_bswap32(word);
                else if constexpr (sizeof(Word) == 8)
                    word = __builtin_bswap64(word);
            }
            memcpy(out + i * sizeof(Word), &word, sizeof(Word));
        }
    };
    switch (bytes) {
    case 1: whole(uint8_t{}); break;
    case 2: whole(uint16_t{}); break;
    case 4: whole(uint32_t{}); break;
    case 8: whole(uint64_t{}); break;
    default:
        for (uint64_t i = 0; i < count; i++)
            store_word(word_of(i), bytes, big_endian, out + i * bytes);
    }
}

// The offset that stands for the fill value: all of its `bits` ones, as
// the library computes it on this machine, where a shift by 64 shifts by
// none: of 64 bits (a float chunk whose minimum is a NaN), and of none (a
// chunk of one value), it is 0, and every entry reads as the fill.
uint64_t fill_marker(unsigned bits)
{
    return bits >= 64 ? 0 : (uint64_t{1} << bits) - 1;
}

std::string too_short(size_t bytes, uint64_t needed)
{
    char text[160];
    snprintf(text, sizeof text, "it holds %zu bytes where its packed values take %llu", bytes,
             static_cast<unsigned long long>(needed));
    return text;
}

// Bytes that `elements` values of `bits` bits fill; false on overflow.
bool packed_bytes(uint64_t elements, unsigned bits, uint64_t *bytes)
{
    uint64_t total = 0;
    if (__builtin_mul_overflow(elements, uint64_t{bits}, &total))
        return false;
    *bytes = total / 8 + (total % 8 != 0);
    return true;
}

template <typename Float, typename Bits>
void undo_decimal_scale(const ScaleOffsetParameters &parameters, const unsigned char *stream,
                        size_t stream_bytes, unsigned bits, const unsigned char *minimum_bytes,
                        unsigned char *out)
{
    Float minimum;
    memcpy(&minimum, minimum_bytes, sizeof minimum);
    const uint64_t marker = fill_marker(bits);
    const bool fills = parameters.has_fill;
    const auto scale = static_cast<Float>(std::pow(10.0, parameters.decimals));
    store_elements(parameters.elements, sizeof(Float), parameters.big_endian, out, [&](uint64_t i) {
        const uint64_t offset = stream_bits(stream, stream_bytes, i * bits, bits);
        if (fills && offset == marker)
            return parameters.fill;
        const Float value = static_cast<Float>(static_cast<int64_t>(offset)) / scale + minimum;
        return uint64_t{std::bit_cast<Bits>(value)};
    });
}

// The parts of a damaged filter's sentence.
std::string sentence(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string sentence(const char *format, ...)
{
    char text[240];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

const char *endian(bool big) { return big ? "big-endian" : "little-endian"; }

// What the n-bit and the scale-offset filters both record of the type: the
// elements a chunk, their size and their byte order.
std::string shape_damage(const char *filter, unsigned elements, unsigned bytes, unsigned order,
                         const StoredType &type, uint64_t chunk_entries)
{
    if (elements != chunk_entries)
        return sentence("its %s filter records %u elements a chunk, where the dataset's chunks "
                        "hold %llu", filter, elements, static_cast<unsigned long long>(chunk_entries));
    if (bytes != type.bytes)
        return sentence("its %s filter records elements of %u bytes, where the dataset's have %zu",
                        filter, bytes, type.bytes);
    if (order != (type.big_endian ? 1u : 0u))
        return sentence("its %s filter records another byte order than the dataset's %s elements",
                        filter, endian(type.big_endian));
    return "";
}

}  // namespace

std::string nbit_damage(const unsigned *values, size_t count, const StoredType &type,
                        uint64_t chunk_entries)
{
    // Its count, whether it saves nothing, the elements, then the type's
    // class, size, order, precision and offset.
    if (count != 8 || values[0] != 8)
        return sentence("its n-bit filter records %zu parameters, where a number's take 8", count);
    if (values[3] != NBIT_ATOMIC)
        return sentence("its n-bit filter records a type of class %u, where the dataset's "
                        "elements are numbers", values[3]);
    if (std::string fault = shape_damage("n-bit", values[2], values[4], values[5], type, chunk_entries);
        !fault.empty())
        return fault;
    if (values[6] != type.precision || values[7] != type.offset)
        return sentence("its n-bit filter records %u bits at offset %u, where the dataset's "
                        "elements hold %zu at offset %zu", values[6], values[7], type.precision,
                        type.offset);
    // The writer stores chunks as they are exactly where no bit is spare.
    const bool whole = type.precision == 8 * type.bytes;
    if ((values[1] != 0) != whole)
        return sentence(whole ? "its n-bit filter records packed chunks, where the dataset's "
                                "elements take all %zu bits"
                              : "its n-bit filter records chunks stored as they are, where the "
                                "dataset's elements hold %zu bits", type.precision);
    return "";
}

std::string scale_offset_damage(const unsigned *values, size_t count, const StoredType &type,
                                uint64_t chunk_entries)
{
    // The scale's kind and factor, the elements, then the type's class,
    // size, sign and order, whether a fill value is defined, and its bytes.
    if (count != 20)
        return sentence("its scale-offset filter records %zu parameters, not 20", count);
    const char *kind = type.is_float ? "floating-point" : "integer";
    if (values[3] != (type.is_float ? CLASS_FLOAT : CLASS_INTEGER))
        return sentence("its scale-offset filter records elements of class %u, where the "
                        "dataset's are %s", values[3], kind);
    if (values[0] != (type.is_float ? SCALE_DECIMAL : SCALE_INTEGER))
        return sentence("its scale-offset filter records scale type %u, which the library does "
                        "not undo for %s elements", values[0], kind);
    if (std::string fault = shape_damage("scale-offset", values[2], values[4], values[6], type,
                                         chunk_entries);
        !fault.empty())
        return fault;
    if (!type.is_float && values[5] != (type.is_signed ? 1u : 0u))
        return sentence("its scale-offset filter records %s integers, where the dataset's are %s",
                        values[5] != 0 ? "signed" : "unsigned", type.is_signed ? "signed" : "unsigned");
    if (values[7] > 1)
        return sentence("its scale-offset filter records %u for whether a fill value is defined",
                        values[7]);
    return "";
}

// Whether `elements` of `bytes` each make exactly a chunk of `chunk_bytes`.
static bool fills_chunk(uint64_t elements, unsigned bytes, size_t chunk_bytes)
{
    uint64_t whole = 0;
    return !__builtin_mul_overflow(elements, uint64_t{bytes}, &whole) && whole == chunk_bytes;
}

bool nbit_parameters(const unsigned *values, size_t count, NbitParameters *parameters)
{
    // Its count, whether it saves nothing, the elements, then the type's
    // class, size, order, precision and offset.
    if (count != 8 || values[0] != 8 || values[3] != NBIT_ATOMIC || values[4] < 1 ||
        values[4] > 8 || values[5] > 1 || values[6] < 1 || values[6] > 8 * values[4] ||
        values[7] > 8 * values[4] - values[6])
        return false;
    parameters->stored_as_is = values[1] != 0;
    parameters->elements = values[2];
    parameters->bytes = values[4];
    parameters->big_endian = values[5] == 1;
    parameters->precision = values[6];
    parameters->offset = values[7];
    return true;
}

bool scale_offset_parameters(const unsigned *values, size_t count,
                             ScaleOffsetParameters *parameters)
{
    // The scale's kind and factor, the elements, then the type's class,
    // size, sign (no matter) and order, whether a fill value is defined, and
    // its bytes.
    if (count < 10 || values[4] < 1 || values[4] > 8 || values[6] > 1 || values[7] > 1)
        return false;
    const bool is_float = values[3] == CLASS_FLOAT;
    if (is_float ? values[0] != SCALE_DECIMAL || (values[4] != 4 && values[4] != 8)
                 : values[3] != CLASS_INTEGER || values[0] != SCALE_INTEGER)
        return false;
    parameters->is_float = is_float;
    parameters->decimals = static_cast<int>(values[1]);
    parameters->elements = values[2];
    parameters->bytes = values[4];
    parameters->big_endian = values[6] == 1;
    parameters->has_fill = values[7] == 1;
    // The library keeps integers as they are where their bits are all kept.
    parameters->stored_as_is = !is_float && values[1] == 8 * values[4];
    // The fill value's bytes in this machine's order, whatever the element's.
    unsigned char fill[8] = {};
    memcpy(fill, values + 8, sizeof fill);
    parameters->fill = load_word(fill, parameters->bytes, false);
    return true;
}

std::string undo_nbit(const NbitParameters &parameters, const unsigned char *data, size_t bytes,
                      unsigned char *out, size_t chunk_bytes)
{
    uint64_t needed = 0;
    if (!fills_chunk(parameters.elements, parameters.bytes, chunk_bytes))
        return "its filter's element count does not fit its size";
    if (parameters.stored_as_is) {
        if (bytes != chunk_bytes)
            return too_short(bytes, chunk_bytes);
        memcpy(out, data, bytes);
        return "";
    }
    if (!packed_bytes(parameters.elements, parameters.precision, &needed) || bytes < needed)
        return too_short(bytes, needed);
    const unsigned bits = parameters.precision, offset = parameters.offset;
    // Values whose eight bytes lie inside the stream, of at most 57 bits,
    // each from one load; the last few by the careful way.
    const uint64_t quick = bits > 57 || bytes < 8 ? 0
                           : std::min<uint64_t>(parameters.elements, ((bytes - 8) * 8) / bits + 1);
    store_elements(quick, parameters.bytes, parameters.big_endian, out, [&](uint64_t i) {
        const uint64_t at = i * bits;
        uint64_t high;
        memcpy(&high, data + at / 8, 8);
        return __builtin_bswap64(high) << (at % 8) >> (64 - bits) << offset;
    });
    store_elements(parameters.elements - quick, parameters.bytes, parameters.big_endian,
                   out + quick * parameters.bytes, [&](uint64_t i) {
                       return stream_bits(data, bytes, (quick + i) * bits, bits) << offset;
                   });
    return "";
}

std::string undo_scale_offset(const ScaleOffsetParameters &parameters, const unsigned char *data,
                              size_t bytes, unsigned char *out, size_t chunk_bytes)
{
    uint64_t needed = 0;
    if (!fills_chunk(parameters.elements, parameters.bytes, chunk_bytes))
        return "its filter's element count does not fit its size";
    if (parameters.stored_as_is) {
        if (bytes != chunk_bytes)
            return too_short(bytes, chunk_bytes);
        memcpy(out, data, bytes);
        return "";
    }
    if (bytes < HEADER_BYTES)
        return too_short(bytes, HEADER_BYTES);
    const unsigned bits = data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24;
    // Floats' offsets may take up to 64 bits (a NaN among the values makes
    // them so); integers' no more than the element.
    if (bits > (parameters.is_float ? 64 : 8 * parameters.bytes) || data[4] != 8)
        return "its header is corrupt";
    // As many bits as the element: the library takes what follows the
    // header for the elements, as they are (little-endian).
    const bool as_they_are = bits == 8 * parameters.bytes;
    if (!packed_bytes(parameters.elements, as_they_are ? 8 * parameters.bytes : bits, &needed) ||
        bytes - HEADER_BYTES < needed)
        return too_short(bytes, HEADER_BYTES + needed);
    const unsigned char *stream = data + HEADER_BYTES;
    const size_t stream_bytes = bytes - HEADER_BYTES;
    if (as_they_are) {
        const unsigned width = parameters.bytes;
        store_elements(parameters.elements, width, parameters.big_endian, out,
                       [&](uint64_t i) { return load_word(stream + i * width, width, false); });
        return "";
    }
    if (parameters.is_float) {
        if (parameters.bytes == 4)
            undo_decimal_scale<float, uint32_t>(parameters, stream, stream_bytes, bits, data + 5, out);
        else
            undo_decimal_scale<double, uint64_t>(parameters, stream, stream_bytes, bits, data + 5, out);
        return "";
    }
    uint64_t minimum = 0;
    memcpy(&minimum, data + 5, sizeof minimum);
    const uint64_t marker = fill_marker(bits);
    const bool fills = parameters.has_fill;
    store_elements(parameters.elements, parameters.bytes, parameters.big_endian, out, [&](uint64_t i) {
        const uint64_t offset = stream_bits(stream, stream_bytes, i * bits, bits);
        return fills && offset == marker ? parameters.fill : offset + minimum;
    });
    return "";
}
