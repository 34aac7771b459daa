#pragma once

#include <string>
#include <thread>
#include <vector>

// A display connection that breaks where a test says. The relay listens on
// a socket of its own; each client that connects there is joined to a new
// connection of the real server's, and the bytes go both ways as they come,
// file descriptors too (SCM_RIGHTS: Wayland's keymaps and buffers, DRI3's
// on X). It counts the messages the clients send, across all their
// connections in the order they reach it: on X the connection set-up and
// then each request, by its length field; on Wayland each message, by its
// header. At the cut_at-th message it does what a dying server does: the
// first cut_at - 1 messages reach the server and the cut_at-th does not,
// every connection closes on both sides, and 10 ms later the relay's
// socket refuses new ones, as an ended server's does.
//
// The relay runs on a thread of its own from the constructor on; the
// destructor closes everything and joins it.

enum class wire { x11, wayland };

enum class cut_how {
    close,            // at once
    hang_then_close,  // nothing passes either way for a second first
};

struct relay_options {
    wire protocol = wire::x11;
    std::string server_path;  // the real server's socket
    std::string listen_path;  // the relay's own
    // On X, the display's abstract socket, listening: the relay takes it
    // over and closes it with its own (x_display_slot's).
    int abstract_listener = -1;
    long cut_at = 0;  // 0: never cut, pass everything
    cut_how how = cut_how::close;
};

struct relay {
    explicit relay(relay_options options);
    relay(const relay &) = delete;
    relay &operator=(const relay &) = delete;
    ~relay();

    relay_options options;
    std::string failure;  // why it could not listen; empty once it does

    // How many messages the clients have begun so far (at most cut_at).
    long messages() const;
    bool has_cut() const;

  private:
    struct state;
    state *shared = nullptr;
    std::thread worker;
};

// A free X display number, held while the guard lives: its socket path,
// "/tmp/.X11-unix/X<n>", for an X relay to listen on, and its DISPLAY,
// ":<n>". Empty where none is free.
struct x_display_slot {
    x_display_slot();
    x_display_slot(const x_display_slot &) = delete;
    x_display_slot &operator=(const x_display_slot &) = delete;
    ~x_display_slot();

    std::string path;
    std::string display;
    std::string lock;
    // The display's abstract socket, until a relay takes it over.
    int abstract_listener = -1;
};
