#include "viewer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lost_display.hpp"
#include "quit_signals.hpp"
#include "wayland_decorations.hpp"
#include "wayland_session.hpp"
#include "window_fit.hpp"
#include "x11_scale.hpp"

namespace {

constexpr const char *window_title = "Visor de imagenes";
// On a scaled (HiDPI) screen the window is sized in the desktop's units,
// and its drawable gets the screen's own pixels (see window_fit.hpp and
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

// Whether SDL_Init chose the video driver of that name.
bool video_driver_is(const char *name)
{
    const char *current = SDL_GetCurrentVideoDriver();
    return current != nullptr && std::strcmp(current, name) == 0;
}

// With no display at all SDL falls back to its invisible "offscreen" driver,
// and the viewer would run unseen until killed. Only a user who named the
// driver list in SDL_VIDEODRIVER gets offscreen; otherwise it counts as no
// video device.
bool fell_back_to_offscreen()
{
    const char *requested = SDL_getenv("SDL_VIDEODRIVER");
    return video_driver_is("offscreen") && (requested == nullptr || requested[0] == '\0');
}

// In a Wayland session Wayland first, then X: SDL 2 takes X first wherever
// DISPLAY is set, as a Wayland session sets it for its Xwayland, and there
// a fractional scale shows blurred, scaled by the compositor. Where the
// session's compositor would stop SDL's Wayland driver (it never answers and
// SDL would wait for ever; it lacks a window's protocols; or it offers a
// keyboard without a keymap, whose first modifiers crash SDL before 2.30.1)
// SDL is kept from it, WAYLAND_DISPLAY naming a socket that is not there,
// and goes on as where there is no compositor: to X where there is one, and
// else to "No available video device". A user's own SDL_VIDEODRIVER decides.
void choose_video_driver()
{
    if (SDL_getenv("SDL_VIDEODRIVER") != nullptr) {
        return;
    }
    SDL_version linked;
    SDL_GetVersion(&linked);
    const bool keymap_crash =
        SDL_VERSIONNUM(linked.major, linked.minor, linked.patch) < SDL_VERSIONNUM(2, 30, 1);
    switch (ask_session_compositor()) {
    case session_compositor::none:
        return;
    case session_compositor::keyboard_without_keymap:
        if (!keymap_crash) {
            break;
        }
        [[fallthrough]];
    case session_compositor::silent:
    case session_compositor::lacking:
        setenv("WAYLAND_DISPLAY", (session_compositor_socket() + ".unanswered").c_str(), 1);
        return;
    case session_compositor::answers:
        break;
    }
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "wayland,x11", SDL_HINT_OVERRIDE);
}

// SDL_Init, as the viewer calls it: false, with the failure told, where it
// fails or finds no display.
bool start_video()
{
    // The perror line shows what SDL_Init left in errno, not what an
    // earlier call did.
    errno = 0;
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        if (!told_lost_display()) {
            report_init_failure();
        }
        disarm_guard();
        return false;
    }
    if (fell_back_to_offscreen()) {
        // Where the display server went away as SDL opened its connection,
        // that is what failed.
        if (!told_lost_display()) {
            SDL_SetError("No available video device");
            errno = ENODEV;
            report_init_failure();
        }
        disarm_guard();
        SDL_Quit();
        return false;
    }
    return true;
}

// One of SDL's libdecor settings, for SDL to start again with.
struct libdecor_setting {
    const char *name = nullptr;  // none: SDL goes on as it started
    const char *value = nullptr;
};

// SDL's Wayland driver asks the compositor to draw the window's title bar
// where it offers xdg-decoration, and takes it from libdecor where not.
// - A compositor that answers "draw it yourself" (cage, labwc set to
//   client-side decorations) makes SDL 2 move the shown window over to
//   libdecor, and then it never shows: SDL 2.26 leaves the window with no
//   role, SDL 2.32 waits for ever in SDL_CreateWindow. There SDL starts
//   again with libdecor from the start, which asks the same question and
//   draws the title bar itself.
// - libdecor 0.1 (Debian 12) gives a window's content a minimum size of its
//   own, room for its title bar and its buttons. A window fixed at a smaller
//   image's size has a minimum above its maximum, and libdecor 0.1 answers
//   that by freeing its plugin while the window still uses it: the viewer
//   crashes at the next configure, which the first click that activates the
//   window brings, or as the window goes. There the window goes without
//   libdecor and its title bar.
// Elsewhere nothing changes. A user's own SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR
// or SDL_VIDEO_WAYLAND_PREFER_LIBDECOR still decides.
libdecor_setting libdecor_setting_for(const ppm_image &image)
{
    if (!video_driver_is("wayland") || SDL_GetHint(SDL_HINT_VIDEO_WAYLAND_ALLOW_LIBDECOR) != nullptr
        || SDL_GetHint(SDL_HINT_VIDEO_WAYLAND_PREFER_LIBDECOR) != nullptr) {
        return {};
    }
    const decorations_answer answer = compositor_decorations();
    if (answer == decorations_answer::compositor_draws) {
        return {};
    }
    if (!libdecor_title_bar_fits(image.w, image.h)) {
        return {SDL_HINT_VIDEO_WAYLAND_ALLOW_LIBDECOR, "0"};
    }
    if (answer == decorations_answer::client_draws) {
        return {SDL_HINT_VIDEO_WAYLAND_PREFER_LIBDECOR, "1"};
    }
    return {};
}

// SDL 2.26 refuses a window wider or taller than 16384 pixels with "Window
// is too large.". Later SDL releases do not: SDL 2.30 and later make the
// window 16384 wide instead, and SDL 3 makes it as asked but draws no further
// than 16384 with Mesa's OpenGL. Either would show a cropped picture, so the
// viewer refuses such a window as SDL 2.26 does, on every SDL.
constexpr int max_window_side = 16384;

SDL_Window *create_image_window(const ppm_image &image, window_size size)
{
    if (image.w > max_window_side || image.h > max_window_side) {
        SDL_SetError("Window is too large.");
        return nullptr;
    }
    return SDL_CreateWindow(window_title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.w,
                            size.h, window_flags);
}

// How many screen pixels each of the image's pixels takes on a side. A
// scaled Wayland screen gives the window's drawable the screen's pixels by
// itself (see match_screen_scale), and 1 here. On X every window is made
// in screen pixels, and the toolkits draw at the scale the desktop
// publishes: the window then has the image's size in the desktop's units
// too, at the setting's whole part (at 1.5 the picture stays 1:1), and no
// larger than SDL draws.
int window_scale(const ppm_image &image)
{
    if (!video_driver_is("x11")) {
        return 1;
    }
    const double published = x11_desktop_scale();
    const int largest = max_window_side / std::max({image.w, image.h, 1});
    return static_cast<int>(std::clamp(std::floor(published), 1.0, static_cast<double>(largest)));
}

// The first screen's scale on Wayland, before any window is shown: SDL lists
// the output's own mode first, in its pixels, and gives the desktop's mode in
// its units. 1 where SDL tells no modes (X).
screen_scale wayland_screen_scale()
{
    SDL_DisplayMode native;
    SDL_DisplayMode desktop;
    if (!video_driver_is("wayland") || SDL_GetDisplayMode(0, 0, &native) != 0
        || SDL_GetDesktopDisplayMode(0, &desktop) != 0) {
        return {};
    }
    return scale_of_screen(native.w, desktop.w);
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

// Each image pixel is drawn as a block of the drawable's pixels
// (renderer_scale): on a scaled screen an exact 2x2 block at scale 2, where
// a drawable of the window's size would leave the desktop to scale the
// whole picture up itself, and GNOME smooths it; and 1:1 at 1.5, where a
// block of 1.5 pixels would make every other pixel one pixel wide and the
// next two. On X, where drawable and window are the same, the block is
// window_scale's scale. Asked every frame: a Wayland window learns its
// screen's scale only once it is shown, and may move to a screen of another
// scale, where it keeps its size in units.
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
                           static_cast<float>(renderer_scale(drawable_w, window_w, scale)),
                           static_cast<float>(renderer_scale(drawable_h, window_h, scale)));
    }
}

void hand_over_batch(SDL_Renderer *ref_renderer)
{
    SDL_RenderFlush(ref_renderer);
    SDL_PumpEvents();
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
    // screen itself, as it does (match_screen_scale): the window is then
    // sized in the desktop's units there too (window_for). sdl2-compat
    // sets its own default in SDL_Init, over any hint of normal priority
    // set before; a user's own SDL_VIDEO_WAYLAND_SCALE_TO_DISPLAY still
    // decides. SDL 2 itself has no such setting and ignores it.
    if (SDL_getenv("SDL_VIDEO_WAYLAND_SCALE_TO_DISPLAY") == nullptr) {
        SDL_SetHintWithPriority("SDL_VIDEO_WAYLAND_SCALE_TO_DISPLAY", "0", SDL_HINT_OVERRIDE);
    }
    leave_quit_signals_to_the_system();
    watch_for_lost_display();
    choose_video_driver();
    arm_setup_guard();
    if (!start_video()) {
        return false;
    }
    if (const libdecor_setting setting = libdecor_setting_for(image); setting.name != nullptr) {
        // Only the video subsystem ends: the hints set above stay.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_SetHint(setting.name, setting.value);
        if (!start_video()) {
            return false;
        }
    }
    watch_only_the_chosen_display();

    const int scale = window_scale(image);
    // The strip that a fractional scale leaves at the right and bottom, a
    // few pixels at most, shows the clear colour.
    const window_size size = window_for(image.w, image.h, wayland_screen_scale(), scale);
    SDL_Window *window = create_image_window(image, size);
    if (window == nullptr) {
        if (!told_lost_display()) {
            SDL_Log("SLD_WINDOW: %s", SDL_GetError());
        }
        SDL_Quit();
        disarm_guard();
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
        disarm_guard();
        return false;
    }
    // The window is not resizable, but SDL 2.26 tells a Wayland compositor
    // with server-side decorations (sway, KWin) no size limits at all, and
    // they then tile or maximise it to their own size, the picture in its
    // top-left corner. A minimum and maximum of the window's size keep it
    // exact wherever the window manager honours them. Set after the
    // renderer: older SDL 2 releases forget them when they make the window again
    // for OpenGL.
    SDL_SetWindowMinimumSize(window, size.w, size.h);
    SDL_SetWindowMaximumSize(window, size.w, size.h);
    take_quit_signals();
    const display_connection connection = connection_of(window);
    guard_the_shown_window(connection);

    // The frame is paced by the renderer's vsync alone. The frame in which
    // the quit request arrives is still drawn and presented, and a lost
    // display is known once it is.
    bool running = true;
    bool lost = false;
    SDL_Event ev;
    while (running && !lost) {
        queue_quit_signals();
        while (SDL_PollEvent(&ev) != 0) {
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
        SDL_RenderPresent(renderer);
        lost = connection_lost(connection);
    }
    disarm_guard();
    if (lost) {
        report_lost_display();
    }

    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return !lost;
}
