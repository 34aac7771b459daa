// xsettings_int on property bytes made here: the settings daemons of the
// machine that runs the tests write only in its own byte order and only
// well-formed properties, and any X client may write the property.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xsettings.hpp"

namespace {

enum class order : char { lsb_first = 0, msb_first = 1 };

std::string card(order byte_order, std::uint32_t value, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<char>(value >> (8 * i) & 0xff);
        bytes[byte_order == order::lsb_first ? i : size - 1 - i] = byte;
    }
    return bytes;
}

std::string padded(std::string bytes)
{
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return bytes;
}

// One entry as the daemons write it: type, a pad byte, the name's length,
// the name, the serial, then the value.
struct entry {
    int type;  // 0 an integer, 1 a string, 2 a colour
    std::string name;
    std::uint32_t number = 0;  // an integer's value
    std::string text = {};     // a string's value
};

std::string entry_bytes(order byte_order, const entry &e)
{
    std::string bytes = card(byte_order, static_cast<std::uint32_t>(e.type), 1) + '\0'
                        + card(byte_order, static_cast<std::uint32_t>(e.name.size()), 2)
                        + padded(e.name) + card(byte_order, 7, 4);
    switch (e.type) {
    case 0:
        return bytes + card(byte_order, e.number, 4);
    case 1:
        return bytes + card(byte_order, static_cast<std::uint32_t>(e.text.size()), 4)
               + padded(e.text);
    default:  // red, green, blue, alpha: 16 bits each
        return bytes + std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0", 8);
    }
}

std::string header(order byte_order, std::uint32_t count)
{
    return static_cast<char>(byte_order) + std::string(3, '\0') + card(byte_order, 42, 4)
           + card(byte_order, count, 4);
}

std::string property(order byte_order, const std::vector<entry> &entries)
{
    std::string bytes = header(byte_order, static_cast<std::uint32_t>(entries.size()));
    for (const entry &e : entries) {
        bytes += entry_bytes(byte_order, e);
    }
    return bytes;
}

// What a desktop publishes: strings of odd lengths (padded), a colour, then
// the integers; values of more than one byte, and a negative one.
const std::vector<entry> desktop = {
    {1, "Net/ThemeName", 0, "Adwaita"},
    {2, "Gtk/ColorScheme"},
    {0, "Gdk/WindowScalingFactor", 2},
    {1, "Gtk/FontName", 0, "Cantarell 11"},
    {0, "Xft/DPI", 196608},
    {0, "Gtk/CursorBlinkTimeout", 0xfffffff6},  // -10
};

class BothOrders : public testing::TestWithParam<order> {};

TEST_P(BothOrders, GivesEachIntegerByItsWholeName)
{
    const std::string bytes = property(GetParam(), desktop);
    EXPECT_EQ(xsettings_int(bytes, "Gdk/WindowScalingFactor"), 2);
    EXPECT_EQ(xsettings_int(bytes, "Xft/DPI"), 196608);
    EXPECT_EQ(xsettings_int(bytes, "Gtk/CursorBlinkTimeout"), -10);
    // Another type, part of a name, more than a name, no such name.
    for (const char *name : {"Net/ThemeName", "Gtk/ColorScheme", "Gdk/Window", "Xft/DPI2",
                             "Gdk/WindowScalingFactor ", "", "Net/DoubleClickTime"}) {
        EXPECT_EQ(xsettings_int(bytes, name), std::nullopt) << name;
    }
}

TEST_P(BothOrders, GivesAValueOnlyOnceTheWholeEntryIsThere)
{
    const std::string bytes = property(GetParam(), desktop);
    // Where Xft/DPI's entry ends: the header and the entries up to it.
    std::size_t end = header(GetParam(), 0).size();
    for (std::size_t i = 0; i <= 4; ++i) {
        end += entry_bytes(GetParam(), desktop[i]).size();
    }
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const auto expected = length >= end ? std::optional<long>(196608) : std::nullopt;
        EXPECT_EQ(xsettings_int(bytes.substr(0, length), "Xft/DPI"), expected)
            << "the first " << length << " of " << bytes.size() << " bytes";
    }
}

TEST_P(BothOrders, ReadsNoFurtherThanTheBytesOrTheCount)
{
    const order o = GetParam();
    const std::string scale = entry_bytes(o, desktop[2]);
    // A count larger than the entries: those there are still read.
    EXPECT_EQ(xsettings_int(header(o, 1000) + scale, "Gdk/WindowScalingFactor"), 2);
    EXPECT_EQ(xsettings_int(header(o, 1000) + scale, "Xft/DPI"), std::nullopt);
    // A count smaller: the entries past it are not the property's.
    EXPECT_EQ(xsettings_int(header(o, 0) + scale, "Gdk/WindowScalingFactor"), std::nullopt);

    // A name or a string whose length runs past the end, before the entry
    // that is asked for; padding a length of 2^32 - 1 takes it past 32 bits.
    const std::string long_name = card(o, 0, 1) + '\0' + card(o, 0xffff, 2) + "Xft/DPI";
    const std::string long_string = card(o, 1, 1) + '\0' + card(o, 3, 2) + "Net" + '\0'
                                    + card(o, 7, 4) + card(o, 0xffffffff, 4) + "Adwaita";
    for (const std::string &bad : {long_name, long_string}) {
        EXPECT_EQ(xsettings_int(header(o, 2) + bad + scale, "Gdk/WindowScalingFactor"),
                  std::nullopt);
    }
    // An entry of no known type, and no known byte order.
    std::string unknown_type = entry_bytes(o, desktop[2]);
    unknown_type[0] = 3;
    EXPECT_EQ(xsettings_int(header(o, 1) + unknown_type, "Gdk/WindowScalingFactor"), std::nullopt);
    std::string unknown_order = property(o, desktop);
    unknown_order[0] = 2;
    EXPECT_EQ(xsettings_int(unknown_order, "Gdk/WindowScalingFactor"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Xsettings, BothOrders, testing::Values(order::lsb_first, order::msb_first),
                         [](const testing::TestParamInfo<order> &row) {
                             return row.param == order::lsb_first ? "lsb_first" : "msb_first";
                         });

}  // namespace
