// Loaded into the viewer (LD_PRELOAD) by the display tests, it notes on
// descriptor 3, as lines: "request" for each quit request or Escape press
// that SDL_PollEvent hands over, "present N" for each SDL_RenderPresent with
// the N points drawn since the one before, and "destroy" when the renderer
// goes. Each call is passed on to SDL.

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

#include <SDL.h>

namespace {

unsigned long points = 0;

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void note(const char *line)
{
    std::size_t length = 0;
    while (line[length] != '\0') {
        ++length;
    }
    // A note that cannot be written is missing from the log, where the test
    // that reads it finds it missing.
    const ssize_t written = write(3, line, length);
    static_cast<void>(written);
}

}  // namespace

extern "C" {

int SDL_PollEvent(SDL_Event *event)
{
    static const auto poll = next<int (*)(SDL_Event *)>("SDL_PollEvent");
    const int got = poll(event);
    if (got != 0 && event != nullptr
        && (event->type == SDL_QUIT
            || (event->type == SDL_KEYDOWN && event->key.keysym.sym == SDLK_ESCAPE))) {
        note("request\n");
    }
    return got;
}

int SDL_RenderDrawPoint(SDL_Renderer *renderer, int x, int y)
{
    static const auto draw = next<int (*)(SDL_Renderer *, int, int)>("SDL_RenderDrawPoint");
    ++points;
    return draw(renderer, x, y);
}

void SDL_RenderPresent(SDL_Renderer *renderer)
{
    static const auto present = next<void (*)(SDL_Renderer *)>("SDL_RenderPresent");
    char line[32];
    std::snprintf(line, sizeof line, "present %lu\n", points);
    note(line);
    points = 0;
    present(renderer);
}

void SDL_DestroyRenderer(SDL_Renderer *renderer)
{
    static const auto destroy = next<void (*)(SDL_Renderer *)>("SDL_DestroyRenderer");
    note("destroy\n");
    destroy(renderer);
}
}
