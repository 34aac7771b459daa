#pragma once

#include <optional>
#include <string_view>

// The XSETTINGS byte format, as a desktop's settings daemon publishes it in
// its _XSETTINGS_SETTINGS property; bytes in, values out, no X connection.

// The integer setting named name in the property's bytes; nothing where it
// is absent, of another type, or the bytes are not a whole property up to it.
[[nodiscard]] std::optional<long> xsettings_int(std::string_view bytes, std::string_view name);
