/*
 * Runs a private Xvfb and acts on it through Xlib as a user and a window manager would: it finds a
 * process's window, reads its properties and pixels, and sends keys, clicks, close requests and
 * pings. The constructor picks a display number, starts the server and opens the connection that
 * callers pass to the functions below; failure must be empty before they are used. X errors are
 * ignored for the whole process, so a request on a vanished window shows only in what a function
 * returns. Requests that change something end in XSync, so the server has handled them on return.
 */
#include "xserver.hpp"

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "display_space.hpp"

namespace {

constexpr int first_display = 100;

// A window may vanish between two requests (the viewer exits); the default
// handler would end the test program for that.
int ignore_x_errors(Display *, XErrorEvent *)
{
    // Xlib ignores this value; the call that failed tells its caller through its own result.
    return 0;
}

// Shifts the mask down to bit 0 and the pixel with it. For pixel 0x204060 and mask 0xff00 the
// shift is 8 and the result 0x40. A mask of 0 ends the loop at once and gives 0.
unsigned channel(unsigned long pixel, unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1U) == 0) {
        mask >>= 1U;
        ++shift;
    }
    return static_cast<unsigned>((pixel >> static_cast<unsigned>(shift)) & mask);
}

// What a window manager sends a client for a protocol of WM_PROTOCOLS: the
// protocol, a timestamp and, for a ping, the window again.
void send_wm_protocol(Display *display, Window window, const char *protocol, long stamp)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, protocol, False));
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

}  // namespace

// Appends to number up to the newline, so the caller clears it first: "100\n" gives "100" and
// true. False on a timeout or when the pipe closes before the newline; number may then hold a
// part.
bool read_display_number(int fd, std::string &number, double timeout_s)
{
    bool ended = false;
    const bool complete = wait_until(
        [&] {
            pollfd pfd{fd, POLLIN, 0};
            char c = 0;
            // Polls before each single byte, so that read does not block and the timeout holds
            // even if the line comes in pieces.
            while (!ended && poll(&pfd, 1, 0) == 1) {
                if (read(fd, &c, 1) != 1) {
                    ended = true;
                } else if (c == '\n') {
                    return true;
                } else {
                    number += c;
                }
            }
            return ended;
        },
        timeout_s);
    return complete && !ended;
}

// A number counts as held on any of three signs: the lock file, the socket file, or a server
// listening on the abstract socket of the same name, which leaves no file to see.
bool x_display_held(int number)
{
    const std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
    if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0
        || access(socket_path.c_str(), F_OK) == 0) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The byte before the name stays 0, which marks an abstract address on Linux. The size must
    // count that byte and the name exactly, since further zeros would be part of the name: for
    // X100, 2 + 1 + 19 = 22 bytes.
    std::memcpy(address.sun_path + 1, socket_path.data(), socket_path.size());
    const auto size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listening =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), size) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return listening;
}

// False also for a window without the property, since read_property then gives no bytes. Xlib
// hands over a 32-bit item as a long, hence the unsigned long.
bool window_pid_is(Display *display, Window window, pid_t pid)
{
    const std::string items = read_property(display, window, "_NET_WM_PID", XA_CARDINAL, 32, 1);
    unsigned long value = 0;
    if (items.size() != sizeof value) {
        return false;
    }
    std::memcpy(&value, items.data(), sizeof value);
    return value == static_cast<unsigned long>(pid);
}

// The property's bytes, or an empty string when it is absent or of another type or format. format
// is 8 or 32 here: anything but 32 is counted as one byte an item.
std::string read_property(Display *display, Window window, const char *name, Atom type, int format,
                          long max_items)
{
    Atom actual = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    std::string items;
    // Xlib counts this length in 32-bit units whatever the format, so 1024 lets through up to 4096
    // bytes of a title.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, max_items, False,
                           type, &actual, &actual_format, &count, &after, &data)
            == Success
        && data != nullptr) {
        if (actual == type && actual_format == format) {
            const std::size_t item_size = format == 32 ? sizeof(long) : std::size_t{1};
            items.assign(reinterpret_cast<const char *>(data), count * item_size);
        }
        XFree(data);
    }
    return items;
}

xserver::xserver(int width_, int height_) : width(width_), height(height_)
{
    failure = own_display_space();
    if (!failure.empty()) {
        return;
    }
    // From :100 up, above the numbers that desktops give their Xwayland
    // (wlroots looks at :0 to :32, mutter and KWin start low too), wherever
    // the display space is shared (display_space.hpp). A number taken by
    // another server makes Xvfb end at once, and the next is tried.
    std::string number;
    // Tries :100 to :199. Only a number that is held, before or after the attempt, leads to the
    // next one; other failures end the search with their reason.
    for (int candidate = first_display; candidate < first_display + 100; ++candidate) {
        const std::string n = std::to_string(candidate);
        if (x_display_held(candidate)) {
            continue;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            failure = "pipe failed";
            return;
        }
        // -noreset: without it the server resets whenever its last client
        // leaves, and a viewer connecting at that moment finds no display.
        command xvfb("Xvfb", {":" + n, "-displayfd", "3", "-screen", "0",
                              std::to_string(width) + "x" + std::to_string(height) + "x24",
                              "-noreset", "-nolisten", "tcp"});
        xvfb.output = capture::merged;
        xvfb.fd3 = fds[1];
        xvfb.death_signal = SIGTERM;  // Xvfb removes its lock file and socket
        process = start(xvfb);
        // The write end must be closed here before reading: while this process held it, an Xvfb
        // that died would bring no end of file, and the read would last the whole timeout.
        close(fds[1]);
        constexpr double start_s = 20;
        number.clear();
        const bool started = process.pid > 0 && read_display_number(fds[0], number, start_s);
        close(fds[0]);
        if (started) {
            break;
        }
        if (process.pid <= 0) {
            failure = "Xvfb did not start (is the xvfb package installed?): "
                      + std::string(std::strerror(process.exec_error));
            return;
        }
        // Still running but silent: another number would not help. The destructor ends this
        // process.
        if (!has_ended(process)) {
            failure =
                "Xvfb gave no display " + within(start_s) + ": " + read_file(process.out_path);
            return;
        }
        wait_for(process, 0);
        // Tells a lost race from a real failure. If another server took :100 after the check
        // above, it is held now and :101 is tried; if nobody holds it, Xvfb ended for a reason of
        // its own.
        if (!x_display_held(candidate)) {
            failure = "Xvfb ended while starting on :" + n + ": " + read_file(process.out_path);
            return;
        }
    }
    if (number.empty()) {
        failure = "no free X display from :" + std::to_string(first_display);
        return;
    }
    // The number comes from Xvfb's own report, which arrives once it is ready for clients, so
    // connecting needs no retry.
    name = ":" + number;
    display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
        failure = "cannot connect to Xvfb on " + name;
        return;
    }
    // The handler belongs to the whole process, not to this connection: it also covers other
    // displays and stays after this server is gone.
    XSetErrorHandler(ignore_x_errors);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // key, move_pointer and button depend on XTEST. The connection stays open on failure, and the
    // destructor closes it.
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        failure = "Xvfb has no XTEST extension";
    }
}

// The connection is closed while the server still runs: XCloseDisplay talks to it, and Xlib's
// default answer to a broken connection is to exit the program.
xserver::~xserver()
{
    if (display != nullptr) {
        XCloseDisplay(display);
    }
    if (process.pid > 0) {
        kill(process.pid, SIGTERM);
        wait_for(process, 10);
    }
}

// Looks only at direct children of the root, where a client's window stays unless a window manager
// puts it in a frame. Returns 0 when none is found in time.
Window find_window(Display *display, pid_t pid, double timeout_s)
{
    Window found = 0;
    wait_until(
        [&] {
            Window root_return = 0;
            Window parent = 0;
            Window *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children,
                           &count)
                == 0) {
                return false;
            }
            // XQueryTree lists windows from the bottom of the stack up, so among several viewable
            // windows of the process the lowest wins.
            for (unsigned int i = 0; i < count && found == 0; ++i) {
                XWindowAttributes attributes;
                if (window_pid_is(display, children[i], pid)
                    && XGetWindowAttributes(display, children[i], &attributes) != 0
                    && attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
            if (children != nullptr) {
                XFree(children);
            }
            return found != 0;
        },
        timeout_s);
    return found;
}

// Stricter than mere existence: a window that is unmapped counts as gone too.
bool window_exists(Display *display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) != 0
           && attributes.map_state == IsViewable;
}

geometry window_geometry(Display *display, Window window)
{
    geometry g;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return g;
    }
    Window child = 0;
    // The attributes give a position relative to the parent, so the window's origin is translated
    // to the root's coordinates, which the pointer functions use.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &g.x, &g.y, &child);
    g.width = attributes.width;
    g.height = attributes.height;
    return g;
}

size_bounds window_size_bounds(Display *display, Window window)
{
    size_bounds bounds;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &hints, &supplied) == 0) {
        return bounds;
    }
    // The flags say which hints the client set; a bound without its flag keeps the default of
    // size_bounds.
    if ((hints.flags & PMinSize) != 0) {
        bounds.min_width = hints.min_width;
        bounds.min_height = hints.min_height;
    }
    if ((hints.flags & PMaxSize) != 0) {
        bounds.max_width = hints.max_width;
        bounds.max_height = hints.max_height;
    }
    return bounds;
}

std::string window_utf8_title(Display *display, Window window)
{
    return read_property(display, window, "_NET_WM_NAME",
                         XInternAtom(display, "UTF8_STRING", False), 8, 1024);
}

// Only a title of type STRING is returned; one stored in another encoding type gives an empty
// string.
std::string window_title(Display *display, Window window)
{
    return read_property(display, window, "WM_NAME", XA_STRING, 8, 1024);
}

std::string capture_rgb(Display *display, Window window)
{
    const geometry g = window_geometry(display, window);
    return capture_rgb(display, window, 0, 0, g.width, g.height);
}

// Bytes come out row by row as red, green, blue, the layout of picture::pixels. Empty when the
// size is not positive or the server gives no image.
std::string capture_rgb(Display *display, Window window, int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return {};
    }
    // XGetImage fails if the rectangle reaches outside the window, as when the window is still
    // smaller than the picture. XDestroyImage is a macro, so a lambda wraps it as the deleter.
    std::unique_ptr<XImage, int (*)(XImage *)> image(
        XGetImage(display, window, x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap),
        [](XImage *doomed) { return XDestroyImage(doomed); });
    if (!image) {
        return {};
    }
    std::string rgb;
    rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image.get(), column, row);
            rgb += static_cast<char>(channel(pixel, image->red_mask));
            rgb += static_cast<char>(channel(pixel, image->green_mask));
            rgb += static_cast<char>(channel(pixel, image->blue_mask));
        }
    }
    return rgb;
}

std::string hex_colour(const std::string &rgb)
{
    std::ostringstream colour;
    colour << std::hex << std::setfill('0');
    for (const char byte : rgb) {
        // The cast through unsigned char keeps a negative char from printing as ffffffff. setw
        // lasts for one output only and is set for each byte: 20 40 60 gives "204060".
        colour << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(byte));
    }
    return colour.str();
}

// Sizes are compared first, so both strings can be walked by one index. With w = 4, a difference
// at byte 18 is pixel 6, named (2, 1). Equal strings give "none".
std::string first_difference(const std::string &want, const std::string &got, int w)
{
    if (want.size() != got.size()) {
        return "captured " + std::to_string(got.size()) + " bytes, want "
               + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < want.size(); i += 3) {
        if (want.compare(i, 3, got, i, 3) != 0) {
            const auto pixel = static_cast<int>(i / 3);
            return "pixel (" + std::to_string(pixel % w) + ", " + std::to_string(pixel / w)
                   + ") is " + hex_colour(got.substr(i, 3)) + ", want "
                   + hex_colour(want.substr(i, 3));
        }
    }
    return "none";
}

void focus(Display *display, Window window)
{
    // The server refuses the focus to a window that is not viewable, and that error is ignored. If
    // the window goes later, the focus falls back to the pointer's window.
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
}

void key(Display *display, const char *keysym_name, bool press)
{
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym_name));
    XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
    XSync(display, False);
}

void move_pointer(Display *display, int x, int y)
{
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XSync(display, False);
}

void press_key(Display *display, const char *keysym_name)
{
    key(display, keysym_name, true);
    // The release matters: a key left down would repeat and stay held for whatever is tested next.
    key(display, keysym_name, false);
}

void button(Display *display, unsigned int number)
{
    XTestFakeButtonEvent(display, number, True, CurrentTime);
    XTestFakeButtonEvent(display, number, False, CurrentTime);
    XSync(display, False);
}

// x and y are relative to the window: at (10, 20), a click at (5, 5) goes to (15, 25) on the
// screen. It reaches whichever window is on top there.
void click(Display *display, Window window, int x, int y, unsigned int number)
{
    const geometry g = window_geometry(display, window);
    move_pointer(display, g.x + x, g.y + y);
    button(display, number);
}

// Only a message: the window stays until its client acts on it, so callers wait for the outcome
// themselves.
void request_close(Display *display, Window window)
{
    send_wm_protocol(display, window, "WM_DELETE_WINDOW", CurrentTime);
}

void send_ping(Display *display, Window window, long stamp)
{
    send_wm_protocol(display, window, "_NET_WM_PING", stamp);
}

// A client answers a ping by sending it on to the root window, where SubstructureNotifyMask picks
// it up. XSync puts the selection in force before a ping is sent. Null when the connection fails;
// otherwise the caller closes it.
Display *open_ping_listener(const std::string &name)
{
    Display *listener = XOpenDisplay(name.c_str());
    if (listener != nullptr) {
        XSelectInput(listener, DefaultRootWindow(listener), SubstructureNotifyMask);
        XSync(listener, False);
    }
    return listener;
}

// Does not wait: XPending tells how many events can be read without blocking. The whole queue is
// drained and other events are dropped, an answer with another stamp included, so pings are best
// checked one at a time.
bool ping_answered(Display *listener, long stamp)
{
    const Atom ping = XInternAtom(listener, "_NET_WM_PING", False);
    bool answered = false;
    while (XPending(listener) > 0) {
        XEvent event;
        XNextEvent(listener, &event);
        answered = answered
                   || (event.type == ClientMessage && event.xclient.format == 32
                       && static_cast<Atom>(event.xclient.data.l[0]) == ping
                       && event.xclient.data.l[1] == stamp);
    }
    return answered;
}

bool ping_round_trip(Display *display, Display *listener, Window window, long stamp,
                     double timeout_s)
{
    send_ping(display, window, stamp);
    bool answered = false;
    wait_until(
        [&] {
            // An answer is taken off the queue when seen, so it has to be remembered across
            // rounds. A window that goes away ends the wait early, with false unless the answer
            // came first.
            answered = answered || ping_answered(listener, stamp);
            return answered || !window_exists(display, window);
        },
        timeout_s);
    return answered;
}
