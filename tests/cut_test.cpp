// The display connection cut at each message the viewer sends, from its
// first to its first frames: wherever the cut falls (SDL's set-up, the
// window's making, the renderer's, a frame), the run must end as a lost
// display, with status 1, the report as it was and one message, neither
// hung nor crashed nor told as another failure. The cut is made by a relay
// between the viewer and a real display server (tests/harness/relay.hpp),
// so the same number cuts at the same step on every run and machine.

#include <cstddef>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "images.hpp"
#include "process.hpp"
#include "relay.hpp"
#include "session.hpp"
#include "viewer_run.hpp"
#include "weston.hpp"
#include "xserver.hpp"

namespace {

const std::string display_lost = "Se perdio la conexion con el servidor grafico\n";

// Whether err tells a lost display as the viewer tells it: its message,
// once, at the end, and none of the viewer's other display messages. Where
// the connection breaks while a library sets itself up on it, the library
// may say so first in words of its own, which no setting of it quiets:
// libdecor 0.2's title bar plugin ("Could not get required globals") and
// Mesa's GLX (Debian 13 and testing) print them straight to stderr. So the
// viewer's own texts are looked for, not theirs.
bool tells_lost_display(const std::string &err)
{
    if (err.size() < display_lost.size()
        || err.compare(err.size() - display_lost.size(), display_lost.size(), display_lost) != 0) {
        return false;
    }
    const std::string before = err.substr(0, err.size() - display_lost.size());
    for (const char *own :
         {"Se perdio la conexion", "SLD_Init", "SLD_WINDOW", "No se pudo crear el renderizador"}) {
        if (before.find(own) != std::string::npos) {
            return false;
        }
    }
    return true;
}

enum class cut_server { x_server, weston, sway_wayland };

// A real display server, reached through relays made afresh for each run:
// a cut ends its relay's socket.
struct relayed_server {
    any_display display;
    std::string server_path;

    explicit relayed_server(cut_server kind)
    {
        switch (kind) {
        case cut_server::x_server:
            display.x = std::make_unique<xserver>(640, 480);
            server_path = "/tmp/.X11-unix/X" + display.x->name.substr(1);
            break;
        case cut_server::weston:
            display.compositor = std::make_unique<weston>(640, 480);
            server_path = private_runtime_dir() + "/" + weston::socket;
            break;
        case cut_server::sway_wayland:
            for (const desktop_recipe &recipe : desktop_recipes()) {
                if (recipe.name == "sway") {
                    display.on_desktop = recipe.start(client_display::wayland, 1);
                    server_path = display.on_desktop->viewer_session().name;
                }
            }
            break;
        }
    }

    // The viewer's session through the relay whose socket relay_name names.
    session viewer_session(const std::string &relay_name) const
    {
        session s = lost_display_session(display.viewer_session());
        s.name = relay_name;
        return s;
    }
};

// One relay's socket and the name a viewer's session gives it.
struct relay_address {
    std::unique_ptr<x_display_slot> slot;  // on X
    std::string path;
    std::string name;  // DISPLAY or WAYLAND_DISPLAY
};

relay_address relay_address_for(const relayed_server &server, int index)
{
    relay_address a;
    if (server.display.x) {
        a.slot = std::make_unique<x_display_slot>();
        a.path = a.slot->path;
        a.name = a.slot->display;
    } else {
        a.path = private_runtime_dir() + "/visor-relay-" + std::to_string(index);
        a.name = a.path;
    }
    return a;
}

relay_options options_for(const relayed_server &server, relay_address &a, long cut_at, cut_how how)
{
    relay_options o;
    o.protocol = server.display.x ? wire::x11 : wire::wayland;
    o.server_path = server.server_path;
    o.listen_path = a.path;
    if (a.slot) {
        o.abstract_listener = std::exchange(a.slot->abstract_listener, -1);
    }
    o.cut_at = cut_at;
    o.how = how;
    return o;
}

struct sweep_row {
    const char *name;
    cut_server server;
    cut_how how;
    // Below 128x56 on Debian 12's libdecor, SDL's Wayland video starts a
    // second time (see viewer.cpp); elsewhere the image's size changes
    // nothing here.
    int w;
    int h;
};

std::ostream &operator<<(std::ostream &os, const sweep_row &row)
{
    return os << row.name;
}

class Sweep : public ::testing::TestWithParam<sweep_row> {
  protected:
    temp_dir dir;
};

// Runs the viewer on image once for each cut point of ns, a few at a time,
// each through a relay of its own (a run spends most of its time waiting on
// the server, or on a hung relay's second). Empty when each run ended as a
// lost display; else a line for each that did not.
std::string cut_runs(const relayed_server &server, const std::string &image,
                     const std::string &want_out, const std::vector<long> &ns, cut_how how)
{
    constexpr std::size_t runs_at_once = 8;
    struct cut_run {
        long n;
        relay_address address;
        std::unique_ptr<relay> cutting;
        child_process process;
    };
    std::ostringstream failures;
    for (std::size_t first = 0; first < ns.size(); first += runs_at_once) {
        std::vector<cut_run> runs;
        for (std::size_t i = first; i < first + runs_at_once && i < ns.size(); ++i) {
            cut_run r{
                ns[i], relay_address_for(server, static_cast<int>(i - first + 1)), nullptr, {}};
            if (r.address.path.empty()) {
                return "no free X display number for the relay";
            }
            r.cutting = std::make_unique<relay>(options_for(server, r.address, r.n, how));
            if (!r.cutting->failure.empty()) {
                return r.cutting->failure;
            }
            r.process = start(viewer_command(server.viewer_session(r.address.name), {image}));
            runs.push_back(std::move(r));
        }
        for (cut_run &r : runs) {
            const run_result got = wait_for(r.process, 10);
            if (!r.cutting->has_cut() || got.end != exited(1) || got.out != want_out
                || !tells_lost_display(got.err)) {
                failures << "cut at " << r.n << (r.cutting->has_cut() ? "" : " (never reached)")
                         << ": " << got.end << ", stdout "
                         << (got.out == want_out ? "as it was" : "\"" + got.out + "\"")
                         << ", stderr \"" << got.err << "\"\n";
            }
        }
    }
    return failures.str();
}

TEST_P(Sweep, EveryCutEndsAsALostDisplay)
{
    const sweep_row row = GetParam();
    const relayed_server server(row.server);
    ASSERT_EQ(server.display.failure(), "");
    const std::string image = dir.path + "/image.ppm";
    const std::string raster = random_raster(row.w, row.h);
    write_file(image, ppm(row.w, row.h, raster));
    const std::string want_out = report(row.w, row.h);

    // Uncut, the relay passes everything: the viewer shows the picture and
    // ends as asked. The messages sent by the time the picture shows are
    // the ones to cut at.
    long shown_at = 0;
    {
        relay_address address = relay_address_for(server, 0);
        ASSERT_NE(address.path, "") << "no free X display number for the relay";
        const relay uncut(options_for(server, address, 0, row.how));
        ASSERT_EQ(uncut.failure, "");
        viewer v = server.display.show(viewer_command(server.viewer_session(address.name), {image}),
                                       {raster, row.w, row.h});
        ASSERT_EQ(v.failure, "") << "through the relay, uncut";
        shown_at = uncut.messages();
        ASSERT_EQ(end(v, request::sigterm), "");
        EXPECT_EQ(ended_cleanly(finish(v), want_out), "") << "through the relay, uncut";
    }
    std::printf("%s: %ld messages sent by the time the picture showed\n", row.name, shown_at);
    ASSERT_GT(shown_at, 10);
    std::vector<long> every(static_cast<std::size_t>(shown_at));
    for (long n = 1; n <= shown_at; ++n) {
        every[static_cast<std::size_t>(n - 1)] = n;
    }
    EXPECT_EQ(cut_runs(server, image, want_out, every, row.how), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, Sweep,
    ::testing::Values(
        sweep_row{"x_server", cut_server::x_server, cut_how::close, 160, 90},
        sweep_row{"x_server_hung_first", cut_server::x_server, cut_how::hang_then_close, 160, 90},
        sweep_row{"weston", cut_server::weston, cut_how::close, 160, 90},
        sweep_row{"weston_hung_first", cut_server::weston, cut_how::hang_then_close, 160, 90},
        sweep_row{"weston_small", cut_server::weston, cut_how::close, 64, 48},
        sweep_row{"weston_small_hung_first", cut_server::weston, cut_how::hang_then_close, 64, 48},
        sweep_row{"sway_wayland", cut_server::sway_wayland, cut_how::close, 160, 90},
        sweep_row{"sway_wayland_hung_first", cut_server::sway_wayland, cut_how::hang_then_close,
                  160, 90}),
    [](const auto &row) { return std::string(row.param.name); });

// The X server gone as SDL opens its connection (the first message is the
// connection's set-up): SDL_Init then falls back to its offscreen driver,
// and the run must still be told as a lost display. On every release.
TEST(Cut, AtTheXConnectionsSetUp)
{
    const temp_dir dir;
    const relayed_server server(cut_server::x_server);
    ASSERT_EQ(server.display.failure(), "");
    const std::string image = dir.path + "/image.ppm";
    write_file(image, ppm(4, 3, random_raster(4, 3)));
    for (const cut_how how : {cut_how::close, cut_how::hang_then_close}) {
        EXPECT_EQ(cut_runs(server, image, report(4, 3), {1}, how), "");
    }
}

}  // namespace
