#include "x11_scale.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include "xsettings.hpp"

namespace {

// The XSETTINGS that the desktop's settings daemon publishes to X clients
// (GNOME's, Xfce's, Cinnamon's and MATE's, or xsettingsd), as the bytes of
// its property; empty where none runs.
std::string xsettings_of(Display *display)
{
    const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
    const Window owner =
        XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    if (owner == None) {
        return "";
    }
    const Atom settings_atom = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    Atom type = None;
    int format = 0;
    unsigned long length = 0;
    unsigned long left = 0;
    unsigned char *data = nullptr;
    // The daemon may go between the two requests: the property is then not
    // there, which is no reason to end the viewer as Xlib's default error
    // handler would.
    XSync(display, False);
    const auto previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    const int status = XGetWindowProperty(display, owner, settings_atom, 0, 65536, False,
                                          settings_atom, &type, &format, &length, &left, &data);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (status != Success || data == nullptr) {
        return "";
    }
    std::string bytes(reinterpret_cast<const char *>(data), format == 8 ? length : 0);
    XFree(data);
    return bytes;
}

// A setting's number, or nothing where it is unset or no number.
std::optional<double> number(const char *text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text) {
        return std::nullopt;
    }
    return value;
}

// The desktop's scale as X clients read it: first a user's own choice,
// SDL's SDL_VIDEO_X11_SCALING_FACTOR or GTK's GDK_SCALE; then what the
// session publishes, XSETTINGS Gdk/WindowScalingFactor (the window scale
// that GTK takes), the Xft.dpi resource over 96, or XSETTINGS Xft/DPI over
// 1024 and 96. The first that is set decides. SDL 3 reads the same, but the
// resource before the window scale: Xfce 4.20 publishes an Xft.dpi of 96
// (the fonts' own, which GTK scales) beside a window scale of 2, and in
// that order every GTK window there would be at 2 and the viewer's at 1.
double published_scale(Display *display)
{
    if (const auto factor = number(SDL_getenv("SDL_VIDEO_X11_SCALING_FACTOR"));
        factor && *factor >= 1 && *factor <= 10) {
        return *factor;
    }
    if (const auto gdk = number(SDL_getenv("GDK_SCALE")); gdk && *gdk > 0) {
        return *gdk;
    }
    const std::string xsettings = xsettings_of(display);
    if (const auto factor = xsettings_int(xsettings, "Gdk/WindowScalingFactor");
        factor && *factor > 0) {
        return static_cast<double>(*factor);
    }
    // The root window's resources as they are now: those Xlib read at
    // connection are the same, on a connection opened here.
    if (const char *resources = XResourceManagerString(display); resources != nullptr) {
        XrmInitialize();
        const XrmDatabase database = XrmGetStringDatabase(resources);
        char *type = nullptr;
        XrmValue value{};
        std::optional<double> dpi;
        if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value)
            && value.addr != nullptr) {
            dpi = number(value.addr);
        }
        XrmDestroyDatabase(database);
        if (dpi && *dpi > 0) {
            return *dpi / 96;
        }
    }
    if (const auto dpi = xsettings_int(xsettings, "Xft/DPI"); dpi && *dpi > 0) {
        return static_cast<double>(*dpi) / 1024 / 96;
    }
    return 1;
}

}  // namespace

double x11_desktop_scale()
{
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 1;
    }
    const double scale = published_scale(display);
    XCloseDisplay(display);
    return scale;
}
