#include "xsettings.hpp"

#include <cstddef>
#include <cstdint>

namespace {

// The byte order's first byte, as X's LSBFirst and MSBFirst.
constexpr char lsb_first = 0;
constexpr char msb_first = 1;

}  // namespace

// A byte order, a serial and a count, then each entry as its type, name,
// serial and value, each part padded to four bytes.
std::optional<long> xsettings_int(std::string_view bytes, std::string_view name)
{
    std::size_t at = 0;
    const bool big_endian = !bytes.empty() && bytes[0] == msb_first;
    auto card = [&](std::size_t size, unsigned long &value) {
        if (bytes.size() - at < size) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte =
                static_cast<unsigned char>(bytes[at + (big_endian ? i : size - 1 - i)]);
            value = value << 8 | byte;
        }
        at += size;
        return true;
    };
    // size bytes, and as many more as pad them to four
    auto skip = [&](unsigned long size) {
        const unsigned long padded = (size + 3) / 4 * 4;
        if (padded < size || bytes.size() - at < padded) {
            return false;
        }
        at += padded;
        return true;
    };
    unsigned long serial = 0;
    unsigned long count = 0;
    if (bytes.empty() || (bytes[0] != msb_first && bytes[0] != lsb_first) || !skip(4)
        || !card(4, serial) || !card(4, count)) {
        return std::nullopt;
    }
    for (unsigned long entry = 0; entry < count; ++entry) {
        unsigned long kind = 0;
        unsigned long unused = 0;
        unsigned long name_length = 0;
        if (!card(1, kind) || !card(1, unused) || !card(2, name_length)) {
            return std::nullopt;
        }
        const std::size_t name_at = at;
        if (!skip(name_length) || !card(4, serial)) {
            return std::nullopt;
        }
        const bool found = bytes.substr(name_at, name_length) == name;
        unsigned long value = 0;
        switch (kind) {
        case 0:  // an integer
            if (!card(4, value)) {
                return std::nullopt;
            }
            if (found) {
                return static_cast<long>(static_cast<std::int32_t>(value));
            }
            break;
        case 1:  // a string
            if (!card(4, value) || !skip(value)) {
                return std::nullopt;
            }
            break;
        case 2:  // a colour
            if (!skip(8)) {
                return std::nullopt;
            }
            break;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}
