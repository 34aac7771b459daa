// A screencopy client (wlr-screencopy-unstable-v1, version 1): it asks for
// the next frame of the first output, into a shared-memory buffer of the
// size and format that the compositor offers, and turns that into RGB.

#include "screencopy.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include "process.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace {

// A single budget in seconds for the whole capture. The waits for the globals, the buffer offer
// and the copy share one deadline made from it, so a slow early step leaves less time for the
// later ones.
constexpr double capture_s = 20;

// The state that the listeners write and that output_buffer and copy_frame wait on. The listeners
// get its address as their data pointer, so it must not move while events can still be dispatched.
// It doesn't release the three proxies itself: output_buffer destroys them.
struct frame_capture {
    wl_shm *shm = nullptr;
    wl_output *output = nullptr;
    zwlr_screencopy_manager_v1 *manager = nullptr;
    // The buffer the compositor offers for the frame.
    bool offered = false;
    uint32_t format = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    // Set when the buffer holds its bottom row first. copy_frame looks at it only once ready is
    // set.
    bool y_invert = false;
    bool ready = false;
    bool failed = false;
};

// Binds the first global announced of each of the three interfaces; the null checks pass over any
// further output. Binding version 1 keeps the compositor from sending events that came with later
// versions.
void global(void *data, wl_registry *registry, uint32_t name, const char *interface,
            uint32_t /*version*/)
{
    frame_capture &c = *static_cast<frame_capture *>(data);
    if (std::strcmp(interface, wl_shm_interface.name) == 0 && c.shm == nullptr) {
        c.shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0 && c.output == nullptr) {
        c.output =
            static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0
               && c.manager == nullptr) {
        c.manager = static_cast<zwlr_screencopy_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 1));
    }
}

void global_remove(void *, wl_registry *, uint32_t)
{
}

// libwayland keeps a pointer to a listener and doesn't copy it, so these tables have to outlive
// the proxies they are added to.
const wl_registry_listener registry_listener = {global, global_remove};

void synced(void *data, wl_callback *, uint32_t)
{
    *static_cast<bool *>(data) = true;
}

const wl_callback_listener sync_listener = {synced};

// Keeps the offer as it comes, since the buffer made in copy_frame must have exactly this format,
// size and stride. Setting offered is what ends the wait in output_buffer.
void buffer(void *data, zwlr_screencopy_frame_v1 *, uint32_t format, uint32_t width,
            uint32_t height, uint32_t stride)
{
    frame_capture &c = *static_cast<frame_capture *>(data);
    c.offered = true;
    c.format = format;
    c.width = static_cast<int>(width);
    c.height = static_cast<int>(height);
    c.stride = static_cast<int>(stride);
}

void flags(void *data, zwlr_screencopy_frame_v1 *, uint32_t value)
{
    static_cast<frame_capture *>(data)->y_invert =
        (value & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void ready(void *data, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t)
{
    static_cast<frame_capture *>(data)->ready = true;
}

void failed(void *data, zwlr_screencopy_frame_v1 *)
{
    static_cast<frame_capture *>(data)->failed = true;
}

// Sent only to a frame of a later version than the one bound.
void damage(void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t, uint32_t)
{
}
void linux_dmabuf(void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t)
{
}
void buffer_done(void *, zwlr_screencopy_frame_v1 *)
{
}

// The handlers stand in the order in which the protocol declares its events; libwayland calls them
// by position.
const zwlr_screencopy_frame_v1_listener frame_listener = {buffer, flags,        ready,      failed,
                                                          damage, linux_dmabuf, buffer_done};

// Reads and dispatches the compositor's events until done holds, the
// connection fails or the deadline passes.
template <typename Done> bool dispatch_until(wl_display *display, Done done, deadline until)
{
    // The condition is tested before the clock, so one that already holds gives true even after
    // the deadline.
    while (!done()) {
        // Preparing a read fails while events are still queued. They are dispatched first, or the
        // poll below could wait for something already received.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                return false;
            }
        }
        // Requests sit in the client's own buffer until flushed; without this the compositor might
        // never see the one whose answer is awaited.
        wl_display_flush(display);
        // Worked out anew in each round, so a stream of unrelated events can't push the deadline
        // back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        // The time left is tested before the poll, because a negative timeout would make poll wait
        // without limit.
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            // A prepared read must end in either a read or a cancel, so leaving here has to cancel
            // it.
            wl_display_cancel_read(display);
            return false;
        }
        // Reading only queues the events; dispatching them runs the listeners, which change what
        // done looks at.
        if (wl_display_read_events(display) != 0 || wl_display_dispatch_pending(display) < 0) {
            return false;
        }
    }
    return true;
}

// The byte offsets of red, green and blue in a pixel of the wl_shm format
// (each is little-endian), or false for a format of another layout.
bool rgb_offsets(uint32_t format, int &r, int &g, int &b)
{
    switch (format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888:
        // The format names go from the high byte to the low one: the word 0xAARRGGBB lies in
        // memory as BB GG RR AA, which puts red at offset 2 and blue at 0. The fourth byte is not
        // used.
        r = 2, g = 1, b = 0;
        return true;
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888:
        r = 0, g = 1, b = 2;
        return true;
    default:
        return false;
    }
}

// The frame copied into a new buffer of the offered kind, as RGB.
screen_shot copy_frame(wl_display *display, frame_capture &c, zwlr_screencopy_frame_v1 *frame,
                       deadline until, std::string &why)
{
    int r = 0;
    int g = 0;
    int b = 0;
    // Tested before anything is allocated, so this return has nothing to release.
    if (!rgb_offsets(c.format, r, g, b)) {
        why = "the compositor offers a buffer of format " + std::to_string(c.format);
        return {};
    }
    // The stride counts bytes and may include padding after the pixels. At 1920x1080 with a stride
    // of 7680 this gives 8294400 bytes.
    const std::size_t size =
        static_cast<std::size_t>(c.stride) * static_cast<std::size_t>(c.height);
    const int fd = memfd_create("screencopy", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        why = std::string("no shared memory: ") + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return {};
    }
    // The mapping is shared so that what the compositor writes through the descriptor shows up
    // here.
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    wl_shm_pool *pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(size));
    // The mapping stays valid without the descriptor, and libwayland duplicates the one it sends
    // with the request.
    close(fd);
    wl_buffer *buffer = wl_shm_pool_create_buffer(pool, 0, c.width, c.height, c.stride, c.format);
    // A buffer keeps its pool's memory alive, so the pool can go as soon as the buffer is made.
    wl_shm_pool_destroy(pool);
    screen_shot shot;
    if (memory == MAP_FAILED) {
        why = std::string("no shared memory: ") + std::strerror(errno);
    } else {
        zwlr_screencopy_frame_v1_copy(frame, buffer);
        const auto copied = [&] { return c.ready || c.failed; };
        // The wait ends on ready and on failed alike, so failed is tested again before the pixels
        // are read.
        if (!dispatch_until(display, copied, until) || c.failed) {
            why = c.failed ? "the compositor failed the copy" : "no copy " + within(capture_s);
        } else {
            const auto *bytes = static_cast<const unsigned char *>(memory);
            shot.width = c.width;
            shot.height = c.height;
            shot.pixels.reserve(static_cast<std::size_t>(c.width)
                                * static_cast<std::size_t>(c.height) * 3);
            for (int y = 0; y < c.height; ++y) {
                // With inverted rows and a height of 1080, y = 0 reads row 1079 and y = 1079 reads
                // row 0, so the shot runs from the top down either way.
                const int row = c.y_invert ? c.height - 1 - y : y;
                const unsigned char *pixel =
                    bytes + static_cast<std::size_t>(row) * static_cast<std::size_t>(c.stride);
                // Four bytes are stepped over for each pixel and three are kept. Each row starts
                // afresh from the stride, so padding never gets into the shot.
                for (int x = 0; x < c.width; ++x, pixel += 4) {
                    shot.pixels += static_cast<char>(pixel[r]);
                    shot.pixels += static_cast<char>(pixel[g]);
                    shot.pixels += static_cast<char>(pixel[b]);
                }
            }
        }
        munmap(memory, size);
    }
    wl_buffer_destroy(buffer);
    return shot;
}

}  // namespace

// Connects, collects the globals, asks for a frame, waits for the offer and hands over to
// copy_frame. After the connection is made, each failure sets why, leaves the shot empty and still
// passes through the clean-up at the end.
screen_shot output_buffer(const std::string &wayland_display, std::string &why)
{
    wl_display *display = wl_display_connect(wayland_display.c_str());
    if (display == nullptr) {
        why = "no connection to " + wayland_display;
        return {};
    }
    const deadline until = deadline_in(capture_s);
    frame_capture c;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &c);
    // The globals are all announced once the compositor answers a sync.
    bool announced = false;
    wl_callback *sync = wl_display_sync(display);
    wl_callback_add_listener(sync, &sync_listener, &announced);
    screen_shot shot;
    const auto answered = [&] { return announced; };
    if (!dispatch_until(display, answered, until)) {
        why = "the compositor did not answer " + within(capture_s);
    } else if (c.shm == nullptr || c.output == nullptr || c.manager == nullptr) {
        why = "the compositor offers no screencopy, shared memory or output";
    } else {
        // The 0 leaves the cursor out of the captured frame.
        zwlr_screencopy_frame_v1 *frame =
            zwlr_screencopy_manager_v1_capture_output(c.manager, 0, c.output);
        // Events are dispatched only inside dispatch_until, so none for this frame can come before
        // its listener is in place.
        zwlr_screencopy_frame_v1_add_listener(frame, &frame_listener, &c);
        const auto offered = [&] { return c.offered || c.failed; };
        if (!dispatch_until(display, offered, until) || c.failed) {
            why = c.failed ? "the compositor failed the capture"
                           : "no buffer offered " + within(capture_s);
        } else {
            shot = copy_frame(display, c, frame, until, why);
        }
        zwlr_screencopy_frame_v1_destroy(frame);
    }
    // A global that was not announced leaves its pointer null, and these calls need a real proxy.
    // All proxies go before the connection they belong to.
    if (c.manager != nullptr) {
        zwlr_screencopy_manager_v1_destroy(c.manager);
    }
    if (c.output != nullptr) {
        wl_output_destroy(c.output);
    }
    if (c.shm != nullptr) {
        wl_shm_destroy(c.shm);
    }
    wl_callback_destroy(sync);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return shot;
}
