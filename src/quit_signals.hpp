#pragma once

// SIGTERM and SIGINT end the viewer by the signal until its window is ready,
// then as the window's close. SDL 2 takes both from SDL_Init on, as a quit
// request that nobody reads while SDL waits in its set-up.

// Before SDL_Init: SDL leaves both signals as they are.
void leave_quit_signals_to_the_system();

// Once the window is ready: each of them, where it is not ignored, asks the
// frame loop to end.
void take_quit_signals();

// Queues a SIGTERM or SIGINT that came since the last call as SDL's quit
// request, the event that SDL's own handler would have queued.
void queue_quit_signals();
