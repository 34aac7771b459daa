// libFuzzer target for xsettings_int, which reads a property that any X
// client may write. An input is a name's length (its first byte), the name,
// then the property's bytes. Beyond the sanitizers' checks: a value found
// stays the same when more bytes follow the property, since the entries up
// to it are all that is read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "xsettings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t name_length = std::min<std::size_t>(data[0], size - 1);
    const std::string_view name = input.substr(1, name_length);
    const std::string_view bytes = input.substr(1 + name_length);

    const std::optional<long> value = xsettings_int(bytes, name);
    if (value) {
        const std::string longer = std::string(bytes) + std::string(input);
        if (xsettings_int(longer, name) != value) {
            std::abort();
        }
    }
    return 0;
}
