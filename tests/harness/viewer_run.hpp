#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <X11/Xlib.h>

#include "process.hpp"
#include "session.hpp"

struct xserver;
struct weston;
struct desktop;

// A viewer on a display, driven as a user drives it, in the way a
// compositor's test suite drives its clients: show it (start it and wait
// until its window shows the picture), end it (by one of a user's
// requests), finish it (wait for its end and check how it ended). Every
// display test and the bench go through these, so that the wait for the
// picture and the check of a run's outcome are written once.

// What a user does to end a run: Escape, closing the window (the window
// manager's or the compositor's close request), and SIGTERM (which SDL
// turns into a quit request).
enum class request { escape, close, sigterm };
const char *name_of(request r);

// What the window must show: 3 bytes (red, green, blue) a pixel, rows top
// to bottom.
struct picture {
    std::string pixels;
    int w = 0;
    int h = 0;
};

struct viewer {
    child_process process;
    const xserver *server = nullptr;      // shown on X,
    const weston *compositor = nullptr;   // or on weston,
    const desktop *on_desktop = nullptr;  // or on a desktop
    int w = 0;                            // the picture's size
    int h = 0;
    Window window = 0;  // on X: the window that shows the picture
    int x = 0;          // on weston or a desktop: the picture's
    int y = 0;          //   top-left corner in the output
    // When the picture's last pixel first showed: nothing is drawn there
    // before the first frame is presented.
    std::chrono::steady_clock::time_point first_frame{};
    std::string failure;  // why the picture is not shown; empty once it is
};

// Starts cmd (a viewer command of a session on server) and waits until one
// of its windows shows exactly want: while it sets up the renderer SDL may
// replace its first window with a new one, so the window that shows the
// picture is the one to test.
viewer show(const xserver &server, const command &cmd, const picture &want, double timeout_s = 20);
// The same on weston, where the picture is looked for, whole, in the output.
viewer show(const weston &compositor, const command &cmd, const picture &want,
            double timeout_s = 30);

// The same on a desktop, through the desktop's own screenshot; want is the
// picture as the desktop's screen shows it (on a scaled screen, each pixel
// a block). With no pixels in want, nothing is waited for: at a fractional
// scale no client controls the screen's pixels.
viewer show(const desktop &on, const command &cmd, const picture &want, double timeout_s = 30);

// Makes request r of a shown viewer. Empty, or why it could not be made.
std::string end(viewer &v, request r);

// Waits for the viewer's end; the run's outcome.
run_result finish(viewer &v, double timeout_s = 20);

// One display of the three kinds above, for the tests that take each kind
// in turn (a display lost, a display connection cut): why it could not be
// had, a viewer's session on it and show.
struct any_display {
    any_display();
    any_display(any_display &&) noexcept;
    ~any_display();

    std::unique_ptr<xserver> x;
    std::unique_ptr<weston> compositor;
    std::unique_ptr<desktop> on_desktop;  // of the recipes' table

    std::string failure() const;
    session viewer_session() const;
    viewer show(const command &cmd, const picture &want) const;
};

// s for a run whose display is lost under it: Mesa's and SDL 3's own lines
// on the lost connection go where a user sends them, and so do the
// sanitizers' leak reports of Mesa's driver, which is not unloaded when the
// display has gone; the viewer's message is what is looked at.
session lost_display_session(session s);

// How a run that a user ended must end: status 0, exactly want_out on
// stdout, nothing on stderr. Empty when it did, else what differs.
std::string ended_cleanly(const run_result &r, const std::string &want_out);
