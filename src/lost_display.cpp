#include "lost_display.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <wayland-client.h>

#include "display_sockets.hpp"

// Signal safety: on_setup_signal runs as a signal handler, inside whichever
// call of SDL's, Mesa's or libc's the signal met. It and what it calls
// (hung_up, display_server_gone, gone) only read the guard and
// lost_reported, and use only calls that are async-signal-safe (socket,
// connect, close, poll, nanosleep, write, strlen, sigaction, _exit): no
// stdio, no allocation, no SDL. Everything else here runs on the viewer's
// thread between SDL's calls.

namespace {

// When the display server goes away under the window (the X server or the
// Wayland compositor ends or crashes), the run has not ended as the user
// asked: one message, and status 1.
constexpr const char *display_lost_message = "Se perdio la conexion con el servidor grafico\n";

// Set once the message is out, wherever the loss was met first.
volatile std::sig_atomic_t lost_reported = 0;

// Xlib meets a lost connection inside whichever call of SDL's or Mesa's
// reads or writes the display, and ends the process once its handler
// returns (status 1), printing a line of its own unless a handler is set.
int report_lost_x_display(Display * /*display*/)
{
    report_lost_display();
    return 0;
}

// A display server that goes away while SDL sets up its connection or the
// window makes SDL or Mesa crash (SDL 2.26, 2.32 and 3 go on with the
// Wayland globals that never came; Mesa 22's GLX reads a reply that never
// came) or wait for ever (SDL 2 for a Wayland window's first configure
// event), and none of them returns to the viewer. So the set-up runs under
// a guard: a crash, or a tick every half second, that finds the display
// server's socket refusing connections ends the run as a lost display; a
// crash with the server still there goes on to end the viewer as it would
// have. The connection cut at each of the viewer's messages in turn
// (tests/cut_test.cpp; CONTRIBUTING, "The cut connection", has the cut
// points) needs each part: the crash handler for cuts among SDL's first
// requests and in Mesa's GLX set-up on X, the ticks for cuts before the
// first configure and, with SDL 2.32 and 3, in the first frames.
struct display_server {
    sockaddr_un address{};
    socklen_t size = 0;  // 0: none to watch
};

using signal_action = struct sigaction;

struct setup_guard {
    display_server compositor;  // the Wayland compositor's socket
    display_server x_server;    // the X server's, on this machine
    int connection_fd = -1;     // a shown window's Wayland connection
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

// Whether the compositor has closed the shown window's connection, read or
// not: nothing is read here.
bool hung_up(int fd) noexcept
{
    if (fd < 0) {
        return false;
    }
    pollfd connection{fd, POLLRDHUP, 0};
    return poll(&connection, 1, 0) == 1
           && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A server that is dying may close its client's connection a moment before
// its socket: where the viewer has already met the loss (a failed step, a
// crash), it asks again for a tenth of a second before it takes the server
// for alive. A tick asks once, and again at the next tick.
bool display_server_gone(bool met_a_failure) noexcept
{
    if (guard.compositor.size == 0 && guard.x_server.size == 0) {
        return false;  // none to lose (no display, or the window's shown)
    }
    for (int attempt = 0; attempt < (met_a_failure ? 10 : 1); ++attempt) {
        if (attempt > 0) {
            const timespec pause{0, 10000000};
            nanosleep(&pause, nullptr);
        }
        if (gone(guard.compositor) || gone(guard.x_server)) {
            return true;
        }
    }
    return false;
}

void on_setup_signal(int signal_number)
{
    const int saved_errno = errno;
    if (hung_up(guard.connection_fd) || display_server_gone(signal_number == SIGSEGV)) {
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

// The compositor's socket as libwayland finds it in the environment; none
// for a descriptor handed over (WAYLAND_SOCKET).
display_server compositor_to_watch()
{
    if (SDL_getenv("WAYLAND_SOCKET") != nullptr) {
        return {};
    }
    return watched(compositor_socket(SDL_getenv("WAYLAND_DISPLAY"), SDL_getenv("XDG_RUNTIME_DIR")));
}

display_server x_server_to_watch()
{
    return watched(x_server_socket(SDL_getenv("DISPLAY")));
}

void stop_ticks()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace

void report_lost_display() noexcept
{
    if (lost_reported == 0) {
        lost_reported = 1;
        std::fputs(display_lost_message, stderr);
    }
}

// libxcb writes to the X server without asking the kernel to spare it a
// broken pipe, and mostly reads the connection's end first, but not always:
// on a busy machine the server's end can come between its look and its
// write (SDL 3 on Xvfb, cut at its 323rd message), and the write would end
// the viewer by SIGPIPE before Xlib could tell. The report is out by the
// time the display stage starts, and nothing else the viewer writes is a
// pipe's, so from here on a broken pipe is an error of the call that met
// it, not the end of the process.
void watch_for_lost_display()
{
    XSetIOErrorHandler(report_lost_x_display);
    std::signal(SIGPIPE, SIG_IGN);
}

bool told_lost_display() noexcept
{
    if (!display_server_gone(true)) {
        return false;
    }
    report_lost_display();
    return true;
}

// The X server is asked only where no compositor may start it on demand,
// as GNOME and sway start Xwayland for the first client of its socket; in
// a Wayland session it is watched once SDL has chosen X.
void arm_setup_guard()
{
    guard.compositor = compositor_to_watch();
    if (guard.compositor.size == 0) {
        guard.x_server = x_server_to_watch();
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
        guard.x_server = x_server_to_watch();
    }
}

// SDL 3's event pump runs libdecor's, which loops for ever once the
// connection it reads has broken with events still queued (as it may break
// inside the pump, after the frame loop's last look at it): on Wayland the
// ticks go on while the window is shown, and tell the connection's end,
// which the compositor's own end or a closed connection both bring. The
// compositor's socket is no longer asked, so that no connection is made to
// it twice a second.
void guard_the_shown_window(display_connection connection)
{
    if (!guard.armed || connection.wayland == nullptr) {
        disarm_guard();
        return;
    }
    guard.compositor.size = 0;
    guard.x_server.size = 0;
    guard.connection_fd = wl_display_get_fd(connection.wayland);
}

void disarm_guard()
{
    guard.connection_fd = -1;
    if (!guard.armed) {
        return;
    }
    stop_ticks();
    sigaction(SIGALRM, &guard.previous_alarm, nullptr);
    sigaction(SIGSEGV, &guard.previous_segv, nullptr);
    guard.armed = false;
}

// The window's Wayland connection, or none on X.
display_connection connection_of(SDL_Window *window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_WAYLAND) {
        return {};
    }
    return {info.info.wl.display};
}

// SDL's Wayland driver turns a lost connection into a quit request, the same
// event as the user's close. libwayland keeps the error on the connection
// once a read has met its end, but a flush alone that meets it leaves none,
// so that the events already sent can still be read: SDL 3 asks to quit on
// that flush's failure, and the frame's present need not read the end (on
// Debian testing, weston at 64x48, a cut at message 113 after a second of
// silence then ended with status 0). So the socket's end counts too. Where
// a read meets the end with events still queued, libdecor's title bar
// plugin and SDL 2.32's and SDL 3's present loop for ever on them, and the
// guard's ticks end the run (guard_the_shown_window).
bool connection_lost(display_connection connection)
{
    return connection.wayland != nullptr
           && (wl_display_get_error(connection.wayland) != 0
               || hung_up(wl_display_get_fd(connection.wayland)));
}
