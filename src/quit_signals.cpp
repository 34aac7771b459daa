#include "quit_signals.hpp"

#include <csignal>
#include <initializer_list>

#include <SDL.h>

namespace {

using signal_action = struct sigaction;

volatile std::sig_atomic_t signalled = 0;

void on_quit_signal(int /*signal_number*/)
{
    signalled = 1;
}

}  // namespace

// A user's own SDL_NO_SIGNAL_HANDLERS=0 still decides: SDL then takes them
// in SDL_Init, and take_quit_signals leaves them to it.
void leave_quit_signals_to_the_system()
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

// As SDL does, a signal that the viewer's parent ignores stays ignored (a
// shell script's background job starts with SIGINT ignored), and one that
// has a handler keeps it.
void take_quit_signals()
{
    for (const int signal_number : {SIGTERM, SIGINT}) {
        signal_action current{};
        if (sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0
            || current.sa_handler != SIG_DFL) {
            continue;
        }
        signal_action action{};
        action.sa_handler = on_quit_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

void queue_quit_signals()
{
    if (signalled == 0) {
        return;
    }
    signalled = 0;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}
