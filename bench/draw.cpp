// Drawing, in this process with SDL on the bench's X server: render_image's
// calls beside a bare loop of the same calls, and whole frames (drain,
// clear, draw, present) beside 1.0.0's loop, on SDL's default renderer and
// on its software renderer.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <SDL.h>

#include "bench.hpp"
#include "images.hpp"
#include "viewer.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// SDL's allocations, counted to show that a frame allocates nothing.
std::size_t sdl_allocations = 0;

void *counting_malloc(std::size_t size)
{
    ++sdl_allocations;
    return std::malloc(size);
}

void *counting_calloc(std::size_t count, std::size_t size)
{
    ++sdl_allocations;
    return std::calloc(count, size);
}

void *counting_realloc(void *memory, std::size_t size)
{
    ++sdl_allocations;
    return std::realloc(memory, size);
}

struct view {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
};

// A window and renderer as the viewer makes them. driver names SDL's render
// driver the way SDL_RENDER_DRIVER does, or is null for SDL's own choice.
// SDL batches its drawing commands for its own choice only: a named driver
// draws each command at once unless SDL_RENDER_BATCHING=1 asks otherwise,
// which batching does here.
view open_view(int w, int h, const char *driver, bool batching)
{
    if (driver != nullptr) {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, driver);
    } else {
        SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
    }
    if (batching) {
        SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    } else {
        SDL_ResetHint(SDL_HINT_RENDER_BATCHING);
    }
    view v;
    v.window = SDL_CreateWindow("visor bench", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                                SDL_WINDOW_SHOWN);
    if (v.window != nullptr) {
        v.renderer =
            SDL_CreateRenderer(v.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    }
    return v;
}

void close_view(view &v)
{
    if (v.renderer != nullptr) {
        SDL_DestroyRenderer(v.renderer);
    }
    if (v.window != nullptr) {
        SDL_DestroyWindow(v.window);
    }
    v = {};
}

std::string renderer_name(SDL_Renderer *renderer)
{
    SDL_RendererInfo info{};
    return SDL_GetRendererInfo(renderer, &info) == 0 ? info.name : "?";
}

void drain_events()
{
    SDL_Event ev;
    while (SDL_PollEvent(&ev) != 0) {
    }
}

// The calls render_image makes, in a loop as bare as it gets: a colour and a
// point per pixel, and every 65,536 points a flush of the renderer's queue
// and a read of the display's events.
void bare_loop(SDL_Renderer *renderer, const unsigned char *data, int w, int h)
{
    const unsigned char *p = data;
    int batched = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, p += 3) {
            SDL_SetRenderDrawColor(renderer, p[0], p[1], p[2], 255);
            SDL_RenderDrawPoint(renderer, x, y);
            if (++batched == 65536) {
                SDL_RenderFlush(renderer);
                SDL_PumpEvents();
                batched = 0;
            }
        }
    }
}

// How visor 1.0.0 drew: the same two calls per pixel, with every point left
// in SDL's queue until the frame is presented.
void unbatched_loop(SDL_Renderer *renderer, const unsigned char *data, int w, int h)
{
    const unsigned char *p = data;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, p += 3) {
            SDL_SetRenderDrawColor(renderer, p[0], p[1], p[2], 255);
            SDL_RenderDrawPoint(renderer, x, y);
        }
    }
}

// Runs ours every iteration, timed, and other beside it in alternating
// order, so that drift on a shared machine hits both alike; the seconds that
// other took in all.
double paired(benchmark::State &state, const std::function<double()> &ours,
              const std::function<double()> &other)
{
    double other_seconds = 0;
    bool ours_first = true;
    for (auto _ : state) {
        if (!ours_first) {
            other_seconds += other();
        }
        state.SetIterationTime(ours());
        if (ours_first) {
            other_seconds += other();
        }
        ours_first = !ours_first;
    }
    return other_seconds;
}

// The draw calls alone, as render_image makes them and as a bare loop of the
// same calls, on a renderer as the viewer gets it (driver as in open_view,
// batching on). What is left in the renderer's batch is flushed outside the
// timing. Time: render_image; counters: the bare loop, and SDL allocations
// per render_image frame.
void draw_calls(benchmark::State &state, const char *driver)
{
    constexpr int w = 1920;
    constexpr int h = 1080;
    const std::string raster = random_bytes(3 * w * h, 7);
    const auto *data = reinterpret_cast<const unsigned char *>(raster.data());
    view v = open_view(w, h, driver, true);
    if (v.renderer == nullptr) {
        state.SkipWithError(SDL_GetError());
        close_view(v);
        return;
    }
    auto timed = [&](const std::function<void()> &draw) {
        const auto start = clock_type::now();
        draw();
        const auto end = clock_type::now();
        SDL_RenderFlush(v.renderer);
        return std::chrono::duration<double>(end - start).count();
    };
    auto ours = [&] { render_image(v.renderer, data, w, h); };
    timed(ours);  // let the renderer grow its buffers before measuring
    std::size_t allocations = 0;
    const double bare_seconds = paired(
        state,
        [&] {
            const std::size_t before = sdl_allocations;
            const double seconds = timed(ours);
            allocations += sdl_allocations - before;
            return seconds;
        },
        [&] { return timed([&] { bare_loop(v.renderer, data, w, h); }); });
    const auto frames = static_cast<double>(state.iterations());
    state.counters[counter::bare_loop_ms] = 1e3 * bare_seconds / frames;
    state.counters[counter::sdl_allocations_per_frame] = static_cast<double>(allocations) / frames;
    state.SetLabel(renderer_name(v.renderer));
    close_view(v);
}

// How a frame is drawn: as the viewer draws it, as the viewer draws it on a
// renderer asked to batch (SDL_RENDER_BATCHING=1), or, for reference, from
// the raster uploaded once to a texture and copied each frame.
enum class drawing { points, points_batching, texture };

// One whole frame (drain events, clear, draw, present). Where the renderer
// batches, the viewer's frame is paired with the same frame drawn as 1.0.0
// drew it; where it does not (a named driver), the two draw exactly alike
// and are not paired. Time: the viewer's frame; counter: 1.0.0's.
void frame(benchmark::State &state, int w, int h, const char *driver, drawing how)
{
    const bool texture = how == drawing::texture;
    const bool pair = !texture && (driver == nullptr || how == drawing::points_batching);
    const std::string raster =
        random_bytes(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 11);
    const auto *data = reinterpret_cast<const unsigned char *>(raster.data());
    view v = open_view(w, h, driver, how == drawing::points_batching);
    if (v.renderer == nullptr) {
        state.SkipWithError(SDL_GetError());
        close_view(v);
        return;
    }
    SDL_Texture *uploaded = nullptr;
    if (texture) {
        uploaded =
            SDL_CreateTexture(v.renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STATIC, w, h);
        if (uploaded == nullptr || SDL_UpdateTexture(uploaded, nullptr, data, 3 * w) != 0) {
            state.SkipWithError(SDL_GetError());
            close_view(v);
            return;
        }
    }
    auto timed = [&](const std::function<void()> &draw) {
        const auto start = clock_type::now();
        drain_events();
        SDL_RenderClear(v.renderer);
        draw();
        SDL_RenderPresent(v.renderer);
        return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    auto ours = [&] {
        return timed([&] {
            if (texture) {
                SDL_RenderCopy(v.renderer, uploaded, nullptr, nullptr);
            } else {
                render_image(v.renderer, data, static_cast<std::size_t>(w),
                             static_cast<std::size_t>(h));
            }
        });
    };
    if (pair) {
        const double old_seconds = paired(
            state, ours, [&] { return timed([&] { unbatched_loop(v.renderer, data, w, h); }); });
        state.counters[counter::unbatched_ms] =
            1e3 * old_seconds / static_cast<double>(state.iterations());
    } else {
        for (auto _ : state) {
            state.SetIterationTime(ours());
        }
    }
    state.SetLabel(renderer_name(v.renderer));
    if (uploaded != nullptr) {
        SDL_DestroyTexture(uploaded);
    }
    close_view(v);
}

bench_row frame_row(const std::string &name, std::pair<int, int> size, const char *driver,
                    drawing how, double min_time_s)
{
    return {name + "/" + size_name(size),
            [size, driver, how](benchmark::State &state) {
                frame(state, size.first, size.second, driver, how);
            },
            min_time_s};
}

}  // namespace

bool count_sdl_allocations()
{
    return SDL_SetMemoryFunctions(counting_malloc, counting_calloc, counting_realloc, std::free)
           == 0;
}

draw_rows make_draw_rows()
{
    draw_rows rows{// Seconds a frame on the default renderer here, and noisy: long
                   // enough for several pairs in each repetition.
                   {"draw/default", [](auto &state) { draw_calls(state, nullptr); }, 6},
                   {"draw/software", [](auto &state) { draw_calls(state, "software"); }, 2},
                   {}};
    for (const auto &size : sizes) {
        if (size.first == 4) {
            continue;
        }
        draw_rows::at_size at{
            size, frame_row("frame/software", size, "software", drawing::points, 2),
            frame_row("frame/software_batching", size, "software", drawing::points_batching, 2),
            std::nullopt, std::nullopt};
        // Seconds a frame on the default renderer here at 3840x2160.
        if (size.first != 3840) {
            at.default_renderer = frame_row("frame/default", size, nullptr, drawing::points, 6);
            at.texture = frame_row("frame/texture", size, nullptr, drawing::texture, 0.5);
        }
        rows.frames.push_back(at);
    }
    return rows;
}

std::vector<figure> draw_figures(const draw_rows &rows, const bench_results &results)
{
    // render_image beside the same calls made otherwise (a bare loop, 1.0.0's
    // loop): the two must be alike within the spread of the same frames
    // between runs, which reaches a tenth on the machines measured (bench/
    // RESULTS.md); an extra cost per point would show as a multiple.
    const bounds same_calls_bound{ratio_at_most(1.15), ratio_at_most(1.15)};
    auto ms = [&](const bench_row &r) { return quantity{results.at(r).ms, "ms"}; };
    auto counter_ms = [&](const bench_row &r, const char *name) {
        return quantity{results.at(r).counter(name), "ms"};
    };
    std::vector<figure> figures;
    // The calls' own cost is held on the software renderer, whose time is
    // steady; on the default one a frame is mostly Mesa rasterising, and
    // varies by a tenth from run to run here.
    for (const auto &[driver, row] :
         {std::pair<std::string, const bench_row &>{"software", rows.calls_software},
          std::pair<std::string, const bench_row &>{"default", rows.calls_default}}) {
        const row_result &draw = results.at(row);
        figures.push_back(
            {"`render_image` calls, 1920x1080, " + driver + " renderer (" + draw.label
                 + ", batching on), "
                 + std::to_string(
                     static_cast<long>(draw.counter(counter::sdl_allocations_per_frame) + 0.5))
                 + " SDL allocations per frame",
             ms(row), "bare loop of the same calls", counter_ms(row, counter::bare_loop_ms),
             driver == "software" ? same_calls_bound : reference});
    }
    for (const auto &at : rows.frames) {
        const std::string size = size_name(at.size);
        const std::string old = "1.0.0's unbatched loop, same frame";
        if (at.default_renderer) {
            const bench_row &def = *at.default_renderer;
            figures.push_back({"frame " + size + ", default renderer (" + results.at(def).label
                                   + ", batching on)",
                               ms(def), "texture uploaded once, copied per frame",
                               ms(*at.texture)});
            figures.push_back({"frame " + size + ", default renderer, `render_image`", ms(def), old,
                               counter_ms(def, counter::unbatched_ms), same_calls_bound});
            figures.push_back({"frame " + size + ", `SDL_RENDER_DRIVER=software` as SDL gives it ("
                                   + results.at(at.software).label
                                   + ", batching off for a named driver)",
                               ms(at.software), "default renderer", ms(def)});
        }
        figures.push_back({"frame " + size + ", software renderer, batching on (as visor asks)",
                           ms(at.software_batching), "batching off (as SDL gives a named driver)",
                           ms(at.software)});
        figures.push_back({"frame " + size + ", software renderer, batching on, `render_image`",
                           ms(at.software_batching), old,
                           counter_ms(at.software_batching, counter::unbatched_ms),
                           same_calls_bound});
    }
    return figures;
}
