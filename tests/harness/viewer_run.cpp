/*
 * Starts a viewer on an X server, on weston or on a desktop, polls until the picture is on screen,
 * and makes the user's request that ends it. Each show overload records its display in the viewer,
 * and end chooses its means by whichever of those pointers is set. A show that succeeds also
 * leaves what end aims at: the window on X, the picture's corner on weston. So the order is show,
 * a look at failure, end, then finish, with the display outliving the viewer.
 */
#include "viewer_run.hpp"

#include <csignal>
#include <sstream>

#include "desktop.hpp"
#include "weston.hpp"
#include "xserver.hpp"

namespace {

// libdecor's cairo plugin (the one the package recommends): a title bar 24
// pixels high right above the window's content, whose rightmost 32 pixels
// are the close button.
constexpr int title_bar_height = 24;
constexpr int close_button_width = 32;

// Needs at least one pixel: with fewer than 3 bytes the subtraction wraps and substr throws. A 2 x
// 1 picture has 6 bytes, and bytes 3 to 5 come back.
std::string last_pixel(const picture &p)
{
    return p.pixels.substr(p.pixels.size() - 3);
}

// The viewer started on cmd, to show want.
viewer started(const command &cmd, const picture &want)
{
    viewer v;
    v.w = want.w;
    v.h = want.h;
    v.process = start(cmd);
    return v;
}

}  // namespace

const char *name_of(request r)
{
    // The last branch takes whatever is neither escape nor close, so a new request needs a case of
    // its own here.
    return r == request::escape ? "escape" : r == request::close ? "close" : "sigterm";
}

viewer show(const xserver &server, const command &cmd, const picture &want, double timeout_s)
{
    viewer v = started(cmd, want);
    v.server = &server;
    Display *display = server.display;
    std::string got;
    Window window = 0;
    // The last pixel first, which is cheap to read, then the whole window.
    // A viewer that has ended shows nothing more.
    bool ended = false;
    // The wait also succeeds when the viewer has ended, so that nobody sits out the timeout for
    // it; shown alone therefore does not mean that the picture was seen.
    const bool shown = wait_until(
        [&] {
            if ((ended = has_ended(v.process))) {
                return true;
            }
            // Looked up afresh in each round, with timeout 0 because the enclosing wait does the
            // repeating.
            window = find_window(display, v.process.pid, 0);
            if (window == 0
                || capture_rgb(display, window, want.w - 1, want.h - 1, 1, 1) != last_pixel(want)) {
                return false;
            }
            // Set once, at the first match of the last pixel, even if the whole window does not
            // match yet in that round.
            if (v.first_frame == std::chrono::steady_clock::time_point{}) {
                v.first_frame = std::chrono::steady_clock::now();
            }
            // The window's own size is captured, not want's, so a window larger than the picture
            // does not pass.
            got = capture_rgb(display, window);
            return got == want.pixels;
        },
        timeout_s);
    if (shown && !ended) {
        v.window = window;
    } else if (ended) {
        v.failure = "the viewer ended before it showed the picture; it said: "
                    + read_file(v.process.err_path);
    } else {
        // got is empty as long as no round got past the last pixel; otherwise it holds the latest
        // whole capture, from which the first wrong pixel is named.
        v.failure = (window == 0   ? std::string("no window appeared")
                     : got.empty() ? "the window's last pixel is not the picture's"
                                   : "the window is not the picture: "
                                         + first_difference(want.pixels, got, want.w))
                    + " " + within(timeout_s);
    }
    return v;
}

viewer show(const weston &compositor, const command &cmd, const picture &want, double timeout_s)
{
    viewer v = started(cmd, want);
    v.compositor = &compositor;
    if (!wait_until(
            [&] {
                return compositor.find_picture(compositor.screenshot(), want.pixels, want.w, want.h,
                                               v.x, v.y);
            },
            timeout_s)) {
        v.failure = "the picture did not appear whole " + within(timeout_s);
    } else {
        // Taken after the screenshot and the search, so it is later than the moment the picture
        // appeared by what those took.
        v.first_frame = std::chrono::steady_clock::now();
    }
    return v;
}

viewer show(const desktop &on, const command &cmd, const picture &want, double timeout_s)
{
    viewer v = started(cmd, want);
    v.on_desktop = &on;
    // Here failure stays empty, while first_frame and the corner keep their defaults: nothing was
    // measured.
    if (want.pixels.empty()) {
        return v;
    }
    // The wait ends for a dead viewer too, so has_ended is asked again: a viewer that showed the
    // picture and then ended counts as a failure.
    if (!wait_until(
            [&] {
                return has_ended(v.process)
                       || find_picture(on.screenshot(), want.pixels, want.w, want.h, v.x, v.y);
            },
            timeout_s)
        || has_ended(v.process)) {
        v.failure = "the picture did not appear whole in the desktop's output " + within(timeout_s)
                    + "; the viewer said: " + read_file(v.process.err_path);
    } else {
        v.first_frame = std::chrono::steady_clock::now();
    }
    return v;
}

std::string end(viewer &v, request r)
{
    if (r == request::sigterm) {
        kill(v.process.pid, SIGTERM);
        return "";
    }
    if (v.on_desktop != nullptr) {
        return r == request::escape ? v.on_desktop->press_escape()
                                    : v.on_desktop->close(v.process.pid);
    }
    if (v.server != nullptr) {
        Display *display = v.server->display;
        if (r == request::escape) {
            // XTEST keys go to the window that has the input focus, so the focus comes before the
            // key.
            focus(display, v.window);
            press_key(display, "Escape");
        } else {
            request_close(display, v.window);
        }
        return "";
    }
    // Reached only with the other two pointers null; show sets one of the three, so this one is
    // set.
    const weston &compositor = *v.compositor;
    if (r == request::escape) {
        press_key(compositor.x.display, "Escape");
        return "";
    }
    // libdecor may map the title bar a little after the content: the pixel
    // right above the picture's top-right corner is then no longer the
    // desktop's.
    constexpr double title_bar_s = 10;
    // Without this, the row above the picture would be -1, which pixel turns into a huge offset.
    if (v.y == 0) {
        return "the picture is at the output's top edge, with no room for a title bar";
    }
    if (!wait_until(
            [&] {
                return compositor.pixel(compositor.screenshot(), v.x + v.w - 1, v.y - 1)
                       != weston::background;
            },
            title_bar_s)) {
        return "no title bar above the picture " + within(title_bar_s);
    }
    // The middle of the close button. For a picture 100 wide at (50, 60), the button covers
    // columns 118 to 149 and rows 36 to 59, and the click goes to (134, 48).
    compositor.click(v.x + v.w - close_button_width / 2, v.y - title_bar_height / 2);
    return "";
}

run_result finish(viewer &v, double timeout_s)
{
    return wait_for(v.process, timeout_s);
}

// Defined here, where xserver, weston and desktop are complete types, as unique_ptr needs to
// delete them; the header only declares them.
any_display::any_display() = default;
any_display::any_display(any_display &&) noexcept = default;
any_display::~any_display() = default;

std::string any_display::failure() const
{
    // The first display that is set answers. An empty result is the precondition of viewer_session
    // and show, which dereference on_desktop unchecked when the other two are null.
    return x            ? x->failure
           : compositor ? compositor->failure
           : on_desktop ? on_desktop->failure
                        : "no such desktop in the recipes' table";
}

session any_display::viewer_session() const
{
    return x            ? x11_session(*x)
           : compositor ? wayland_session(*compositor)
                        : on_desktop->viewer_session();
}

viewer any_display::show(const command &cmd, const picture &want) const
{
    // The :: is needed because the member show hides the free functions. Each keeps its own
    // default timeout: 20 seconds on X, 30 on the others.
    return x            ? ::show(*x, cmd, want)
           : compositor ? ::show(*compositor, cmd, want)
                        : ::show(*on_desktop, cmd, want);
}

session lost_display_session(session s)
{
    s.mesa_log_to_file = true;
    s.sdl_logging = "video=quiet";
    s.leak_check = false;
    return s;
}

std::string ended_cleanly(const run_result &r, const std::string &want_out)
{
    // Differences are gathered rather than returned at the first, so one message tells of status,
    // stdout and stderr together.
    std::ostringstream problems;
    if (r.end != exited(0)) {
        problems << "it " << r.end << ", want exited with status 0; ";
    }
    if (r.out != want_out) {
        problems << "stdout is \"" << r.out << "\", want \"" << want_out << "\"; ";
    }
    if (!r.err.empty()) {
        problems << "stderr is \"" << r.err << "\", want nothing; ";
    }
    return problems.str();
}
