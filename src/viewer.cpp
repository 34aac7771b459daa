#include "viewer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <wayland-client.h>

namespace {

constexpr const char *window_title = "Visor de imagenes";
// On a scaled (HiDPI) screen the window keeps the image's size in the
// desktop's units, and its drawable gets the screen's own pixels (see
// match_screen_scale).
constexpr Uint32 window_flags = SDL_WINDOW_SHOWN | SDL_WINDOW_ALLOW_HIGHDPI;
constexpr Uint32 renderer_flags = SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC;

// perror keeps the system's view of the failure; SDL's own error text, which
// is what usually explains it, follows on the SDL log.
void report_init_failure()
{
    std::perror("SLD_Init");
    SDL_Log("SLD_Init: %s", SDL_GetError());
}

// With no display at all SDL falls back to its invisible "offscreen" driver,
// and the viewer would run unseen until killed. Only a user who named the
// driver list in SDL_VIDEODRIVER gets offscreen; otherwise it counts as no
// video device.
bool fell_back_to_offscreen()
{
    const char *current = SDL_GetCurrentVideoDriver();
    const char *requested = SDL_getenv("SDL_VIDEODRIVER");
    return current != nullptr && std::strcmp(current, "offscreen") == 0
           && (requested == nullptr || requested[0] == '\0');
}

// SDL 2.26 refuses a window wider or taller than 16384 pixels with "Window
// is too large.". Later SDL releases do not: SDL 2.30 and later make the
// window 16384 wide instead, and SDL 3 makes it as asked but draws no further
// than 16384 with Mesa's OpenGL. Either would show a cropped picture, so the
// viewer refuses such a window as SDL 2.26 does, on every SDL.
constexpr int max_window_side = 16384;

SDL_Window *create_image_window(const ppm_image &image, int scale)
{
    if (image.w > max_window_side || image.h > max_window_side) {
        SDL_SetError("Window is too large.");
        return nullptr;
    }
    return SDL_CreateWindow(window_title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                            image.w * scale, image.h * scale, window_flags);
}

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

// The value of an integer entry of those bytes: a byte order, a serial and
// a count, then each entry as its type, name, serial and value, each part
// padded to four bytes.
std::optional<long> xsettings_int(const std::string &bytes, const char *wanted)
{
    std::size_t at = 0;
    const bool msb_first = !bytes.empty() && bytes[0] == MSBFirst;
    auto card = [&](std::size_t size, unsigned long &value) {
        if (bytes.size() - at < size) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte =
                static_cast<unsigned char>(bytes[at + (msb_first ? i : size - 1 - i)]);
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
    if (bytes.empty() || (bytes[0] != MSBFirst && bytes[0] != LSBFirst) || !skip(4)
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
        const bool found = bytes.compare(name_at, name_length, wanted) == 0;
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
double x11_desktop_scale(Display *display)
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

// How many screen pixels each of the image's pixels takes on a side. A
// scaled Wayland screen gives the window the image's size in the desktop's
// units by itself (see match_screen_scale), and 1 here. On X every window
// is made in screen pixels, and the toolkits draw at the scale the desktop
// publishes: the window then has the image's size in the desktop's units
// too, at the setting's whole part (at 1.5 the picture stays 1:1), and no
// larger than SDL draws.
int window_scale(const ppm_image &image)
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || std::strcmp(driver, "x11") != 0) {
        return 1;
    }
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 1;
    }
    const double published = x11_desktop_scale(display);
    XCloseDisplay(display);
    const int largest = max_window_side / std::max({image.w, image.h, 1});
    return static_cast<int>(std::clamp(std::floor(published), 1.0, static_cast<double>(largest)));
}

// SDL queues every point until the frame is presented, about 150 bytes a
// point, and reads what the display sends only when asked. So render_image
// hands the queue to the backend and lets SDL read the display's events every
// batch_points points: memory stays flat whatever the image's size, and the
// window keeps answering the window manager while a long frame draws (the
// events are only queued here; the frame loop looks at them).
// Measured on Mesa's software OpenGL under Xvfb at 1920x1080 and 3840x2160:
// every interval from 4,096 to 262,144 points draws a frame in the same time
// within noise; 65,536 points hold about 8 MiB of queue (262,144: 33 MiB) and
// take about 40 ms to draw, so an event waits no longer than that.
constexpr std::size_t batch_points = 65536;

// Each image pixel is drawn as a block of the drawable's pixels as large as
// one of the desktop's units: on a scaled screen an exact 2x2 block at scale
// 2, where a drawable of the window's size would leave the desktop to scale
// the whole picture up itself, and GNOME smooths it. On Wayland a unit is
// as many drawable pixels as the drawable is larger than the window; on X,
// where the two are the same, it is window_scale's scale. On an unscaled
// screen the scale is 1 and nothing changes. Asked every frame: a Wayland
// window learns its screen's scale only once it is shown, and may move to a
// screen of another scale.
void match_screen_scale(SDL_Window *window, SDL_Renderer *renderer, int scale)
{
    int window_w = 0;
    int window_h = 0;
    int drawable_w = 0;
    int drawable_h = 0;
    SDL_GetWindowSize(window, &window_w, &window_h);
    if (SDL_GetRendererOutputSize(renderer, &drawable_w, &drawable_h) == 0 && window_w > 0
        && window_h > 0) {
        SDL_RenderSetScale(renderer,
                           static_cast<float>(scale * drawable_w) / static_cast<float>(window_w),
                           static_cast<float>(scale * drawable_h) / static_cast<float>(window_h));
    }
}

// When the display server goes away under the window (the X server or the
// Wayland compositor ends or crashes), the run has not ended as the user
// asked: one message, and status 1.
constexpr const char *display_lost_message = "Se perdio la conexion con el servidor grafico\n";

// Set once the message is out, wherever the loss was met first.
volatile std::sig_atomic_t lost_reported = 0;

void report_lost_display() noexcept
{
    if (lost_reported == 0) {
        lost_reported = 1;
        std::fputs(display_lost_message, stderr);
    }
}

// Xlib meets a lost connection inside whichever call of SDL's or Mesa's
// reads or writes the display, and ends the process once its handler
// returns (status 1), printing a line of its own unless a handler is set.
int report_lost_x_display(Display * /*display*/)
{
    report_lost_display();
    return 0;
}

// Without a handler of its own, the write to a dead X server would end the
// viewer by SIGPIPE (libxcb does not ask the kernel to spare it) before
// Xlib could tell. The report is out by the time the display stage starts,
// and nothing else the viewer writes is a pipe's, so from here on a broken
// pipe is an error of the call that met it, not the end of the process.
void watch_for_lost_display()
{
    XSetIOErrorHandler(report_lost_x_display);
    std::signal(SIGPIPE, SIG_IGN);
}

// The window's Wayland connection, or none on X.
wl_display *wayland_display_of(SDL_Window *window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_WAYLAND) {
        return nullptr;
    }
    return info.info.wl.display;
}

// SDL's Wayland driver turns a lost connection into a quit request, the same
// event as the user's close, and libwayland keeps the error on the
// connection. From then on nothing may read the connection again: events
// that were queued before it broke can no longer be dispatched, and both
// libdecor's title bar plugin (at the start of every SDL event pump) and
// SDL 2.32's and SDL 3's present (waiting for the compositor's frame) loop
// for ever on them.
bool wayland_display_lost(wl_display *wayland)
{
    return wayland != nullptr && wl_display_get_error(wayland) != 0;
}

// A display server that goes away while SDL sets up its connection or the
// window makes SDL or Mesa crash (SDL 2.26, 2.32 and 3 go on with the
// Wayland globals that never came; Mesa 22's GLX reads a reply that never
// came) or wait for ever (SDL 2 for a Wayland window's first configure
// event), and none of them returns to the viewer. So the set-up runs under
// a guard: a crash, or a tick every half second, that finds the display
// server's socket refusing connections ends the run as a lost display; a
// crash with the server still there goes on to end the viewer as it would
// have. Only what is safe in a signal handler is done there.
struct display_server {
    sockaddr_un address{};
    socklen_t size = 0;  // 0: none to watch
};

using signal_action = struct sigaction;

struct setup_guard {
    display_server compositor;  // the Wayland compositor's socket
    display_server x_server;    // the X server's, on this machine
    signal_action previous_segv{};
    signal_action previous_alarm{};
    bool armed = false;
};
setup_guard guard;

bool gone(const display_server &server) noexcept
{
    if (server.size == 0) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool refused =
        connect(fd, reinterpret_cast<const sockaddr *>(&server.address), server.size) != 0
        && (errno == ECONNREFUSED || errno == ENOENT);
    close(fd);
    return refused;
}

// A server that is dying may close its client's connection a moment before
// its socket: where the viewer has already met the loss (a failed step, a
// crash), it asks again for a tenth of a second before it takes the server
// for alive. A tick asks once, and again at the next tick.
bool display_server_gone(bool met_a_failure) noexcept
{
    for (int attempt = 0; attempt < (met_a_failure ? 10 : 1); ++attempt) {
        if (gone(guard.compositor) || gone(guard.x_server)) {
            return true;
        }
        const timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// A set-up step that failed because its display server went away says so
// in place of its own message; true once it has.
bool told_lost_display() noexcept
{
    if (!display_server_gone(true)) {
        return false;
    }
    report_lost_display();
    return true;
}

void on_setup_signal(int signal_number)
{
    const int saved_errno = errno;
    if (display_server_gone(signal_number == SIGSEGV)) {
        if (lost_reported == 0) {
            // write, not stdio, inside a signal handler.
            const ssize_t written =
                write(STDERR_FILENO, display_lost_message, std::strlen(display_lost_message));
            static_cast<void>(written);
        }
        _exit(1);
    }
    if (signal_number == SIGSEGV) {
        // The fault comes again on return, and ends the viewer as before.
        sigaction(SIGSEGV, &guard.previous_segv, nullptr);
    }
    errno = saved_errno;
}

// A socket path as a server to watch, if it takes connections now.
display_server watched(const std::string &path)
{
    display_server server;
    if (path.empty() || path.size() >= sizeof server.address.sun_path) {
        return server;
    }
    server.address.sun_family = AF_UNIX;
    std::memcpy(server.address.sun_path, path.c_str(), path.size() + 1);
    server.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (gone(server)) {
        server.size = 0;  // not there to lose
    }
    return server;
}

// The compositor's socket as libwayland finds it: WAYLAND_DISPLAY
// (wayland-0 unless set), a path of its own or a name in XDG_RUNTIME_DIR;
// none for a descriptor handed over (WAYLAND_SOCKET).
std::string compositor_socket()
{
    if (SDL_getenv("WAYLAND_SOCKET") != nullptr) {
        return "";
    }
    const char *name = SDL_getenv("WAYLAND_DISPLAY");
    if (name == nullptr || name[0] == '\0') {
        name = "wayland-0";
    }
    if (name[0] == '/') {
        return name;
    }
    const char *runtime = SDL_getenv("XDG_RUNTIME_DIR");
    return runtime == nullptr || runtime[0] == '\0' ? "" : std::string(runtime) + "/" + name;
}

// The local X server's socket for DISPLAY ":N", ":N.S" or "unix:N"; none
// for a server reached over the network.
std::string x_server_socket()
{
    const char *display = SDL_getenv("DISPLAY");
    if (display == nullptr) {
        return "";
    }
    std::string name = display;
    if (name.rfind("unix:", 0) == 0) {
        name.erase(0, 4);
    }
    if (name.size() < 2 || name[0] != ':') {
        return "";
    }
    const std::size_t digits = name.find_first_not_of("0123456789", 1);
    if (digits == 1 || (digits != std::string::npos && name[digits] != '.')) {
        return "";
    }
    return "/tmp/.X11-unix/X" + name.substr(1, digits - 1);
}

// The X server is asked only where no compositor may start it on demand,
// as GNOME and sway start Xwayland for the first client of its socket; in
// a Wayland session it is watched once SDL has chosen X.
void arm_setup_guard()
{
    guard.compositor = watched(compositor_socket());
    if (guard.compositor.size == 0) {
        guard.x_server = watched(x_server_socket());
    }
    if (guard.compositor.size == 0 && guard.x_server.size == 0) {
        return;
    }
    signal_action action{};
    action.sa_handler = on_setup_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &guard.previous_segv);
    sigaction(SIGALRM, &action, &guard.previous_alarm);
    guard.armed = true;
    // The ticks are for the waits on a compositor alone: Xlib tells a lost
    // X server wherever it waits.
    if (guard.compositor.size != 0) {
        const itimerval tick{{0, 500000}, {0, 500000}};
        setitimer(ITIMER_REAL, &tick, nullptr);
    }
}

void stop_ticks()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// Once SDL has chosen its way to the display, only that server is watched.
void watch_only_the_chosen_display()
{
    const char *driver = SDL_GetCurrentVideoDriver();
    const bool wayland = driver != nullptr && std::strcmp(driver, "wayland") == 0;
    const bool x11 = driver != nullptr && std::strcmp(driver, "x11") == 0;
    if (!wayland) {
        guard.compositor.size = 0;
        stop_ticks();
    }
    if (!x11) {
        guard.x_server.size = 0;
    } else if (guard.armed && guard.x_server.size == 0) {
        guard.x_server = watched(x_server_socket());
    }
}

void disarm_setup_guard()
{
    if (!guard.armed) {
        return;
    }
    stop_ticks();
    sigaction(SIGALRM, &guard.previous_alarm, nullptr);
    sigaction(SIGSEGV, &guard.previous_segv, nullptr);
    guard.armed = false;
}

void hand_over_batch(SDL_Renderer *ref_renderer)
{
    SDL_RenderFlush(ref_renderer);
    if (!wayland_display_lost(wayland_display_of(SDL_RenderGetWindow(ref_renderer)))) {
        SDL_PumpEvents();
    }
}

}  // namespace

void render_image(SDL_Renderer *ref_renderer, const unsigned char *rdata, std::size_t w,
                  std::size_t h)
{
    std::size_t offset = 0;
    std::size_t batched = 0;
    for (std::size_t cury = 0; cury < h; ++cury) {
        for (std::size_t curx = 0; curx < w; ++curx) {
            const Uint8 r = rdata[offset];
            const Uint8 g = rdata[offset + 1];
            const Uint8 b = rdata[offset + 2];
            offset += 3;
            SDL_SetRenderDrawColor(ref_renderer, r, g, b, SDL_ALPHA_OPAQUE);
            SDL_RenderDrawPoint(ref_renderer, static_cast<int>(curx), static_cast<int>(cury));
            if (++batched == batch_points) {
                hand_over_batch(ref_renderer);
                batched = 0;
            }
        }
    }
}

bool show_image(const ppm_image &image)
{
    // SDL 2 on SDL 3 (sdl2-compat) counts a Wayland window's size in the
    // screen's pixels unless told that the program draws for a scaled
    // screen itself, as it does (match_screen_scale): the window then keeps
    // the image's size in the desktop's units there too. sdl2-compat sets
    // its own default in SDL_Init, over any hint of normal priority set
    // before; a user's own SDL_VIDEO_WAYLAND_SCALE_TO_DISPLAY still
    // decides. SDL 2 itself has no such setting and ignores it.
    if (SDL_getenv("SDL_VIDEO_WAYLAND_SCALE_TO_DISPLAY") == nullptr) {
        SDL_SetHintWithPriority("SDL_VIDEO_WAYLAND_SCALE_TO_DISPLAY", "0", SDL_HINT_OVERRIDE);
    }
    watch_for_lost_display();
    arm_setup_guard();
    // The perror line shows what SDL_Init left in errno, not what an
    // earlier call did.
    errno = 0;
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        if (!told_lost_display()) {
            report_init_failure();
        }
        disarm_setup_guard();
        return false;
    }
    if (fell_back_to_offscreen()) {
        disarm_setup_guard();
        SDL_Quit();
        SDL_SetError("No available video device");
        errno = ENODEV;
        report_init_failure();
        return false;
    }
    watch_only_the_chosen_display();

    const int scale = window_scale(image);
    SDL_Window *window = create_image_window(image, scale);
    if (window == nullptr) {
        if (!told_lost_display()) {
            SDL_Log("SLD_WINDOW: %s", SDL_GetError());
        }
        SDL_Quit();
        disarm_setup_guard();
        return false;
    }
    // SDL batches its drawing commands only for a renderer of its own
    // choosing, and draws each point at once on a driver that the user named
    // (SDL_RENDER_DRIVER=software, the faster choice without a GPU). The
    // viewer hands SDL's queue over every batch_points points anyway, so it
    // asks for batching there too: a software-rendered frame then takes less
    // time for a little more memory (bench/RESULTS.md has the figures). The
    // user's own SDL_RENDER_BATCHING still decides.
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, renderer_flags);
    if (renderer == nullptr) {
        if (!told_lost_display()) {
            SDL_Log("No se pudo crear el renderizador: %s", SDL_GetError());
        }
        SDL_DestroyWindow(window);
        SDL_Quit();
        disarm_setup_guard();
        return false;
    }
    // The window is not resizable, but SDL 2.26 tells a Wayland compositor
    // with server-side decorations (sway, KWin) no size limits at all, and
    // they then tile or maximise it to their own size, the picture in its
    // top-left corner. A minimum and maximum of the window's size keep it
    // exact wherever the window manager honours them. Set after the
    // renderer: older SDL 2 releases forget them when they make the window again
    // for OpenGL.
    SDL_SetWindowMinimumSize(window, image.w * scale, image.h * scale);
    SDL_SetWindowMaximumSize(window, image.w * scale, image.h * scale);
    disarm_setup_guard();
    wl_display *const wayland = wayland_display_of(window);

    // The frame is paced by the renderer's vsync alone. The frame in which
    // the quit request arrives is still drawn and presented, unless the
    // request came from a lost display.
    bool running = true;
    bool lost = false;
    SDL_Event ev;
    while (running && !lost) {
        while (!wayland_display_lost(wayland) && SDL_PollEvent(&ev) != 0) {
            if (ev.type == SDL_QUIT) {
                running = false;
            }
            if (ev.type == SDL_KEYDOWN && ev.key.keysym.sym == SDLK_ESCAPE) {
                running = false;
            }
        }
        match_screen_scale(window, renderer, scale);
        // No clear colour of our own: the clear uses the last pixel's colour,
        // and the image covers the whole window anyway.
        SDL_RenderClear(renderer);
        render_image(renderer, image.data, static_cast<std::size_t>(image.w),
                     static_cast<std::size_t>(image.h));
        // Mesa reads the connection as it draws: the frame is drawn before
        // the connection is looked at, so that the present has nothing left
        // to draw that could meet a loss unseen.
        SDL_RenderFlush(renderer);
        lost = wayland_display_lost(wayland);
        if (!lost) {
            SDL_RenderPresent(renderer);
        }
    }
    if (lost) {
        report_lost_display();
    }

    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return !lost;
}
