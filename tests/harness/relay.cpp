/*
 * Passes bytes and file descriptors between display clients and a server over Unix sockets, counts
 * the messages that clients begin, and breaks every connection at a chosen one. A worker thread
 * runs one poll loop: accept_client pairs a client with a fresh server connection, serve reads
 * chunks, counts and queues them, and flush sends them on. The loop alone touches connections and
 * queues while it runs; just the count and the cut flag are shared with callers, under the mutex.
 * The destructor wakes the worker through a pipe and joins it before freeing anything.
 * x_display_slot separately reserves an X display number by lock file and abstract socket.
 */
#include "relay.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// Bytes read from one side, with the descriptors that came with them, on
// their way to the other.
struct chunk {
    std::string bytes;
    std::vector<int> fds;  // sent with the chunk's first byte
    // Bytes already passed on. 0 also means that the descriptors have not gone yet.
    std::size_t sent = 0;
};

void close_all(std::vector<int> &fds)
{
    for (const int fd : fds) {
        close(fd);
    }
    // Cleared so that a later drop of the same chunk does not close the numbers again, when they
    // may belong to other files.
    fds.clear();
}

// Where the messages begin in a client's byte stream, read as it comes.
struct message_reader {
    wire protocol;
    bool set_up = false;  // X: the connection set-up has been read
    bool big_endian = false;
    std::string head;      // the current message's first bytes, until its size is known
    std::size_t left = 0;  // bytes of the current message still to come

    // Reads an unsigned number from head in the client's byte order; head must already hold at +
    // size bytes. Bytes 01 02 give 258 for a big-endian client and 513 for a little-endian one.
    std::size_t number(std::size_t at, std::size_t size) const
    {
        std::size_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte =
                static_cast<unsigned char>(head[big_endian ? at + i : at + size - 1 - i]);
            value = value << 8U | byte;
        }
        return value;
    }

    // How long the current message is, once head holds enough of it; 0 while
    // it does not.
    std::size_t size_so_far() const
    {
        if (protocol == wire::wayland) {
            if (head.size() < 8) {
                return 0;
            }
            // The second word of a Wayland header, in the machine's byte order, has the size in
            // its upper half: 0x000C0001 is a 12-byte message. The minimum of 8 covers the header
            // itself and keeps the result apart from 0, which means not known yet.
            std::uint32_t word = 0;
            std::memcpy(&word, head.data() + 4, sizeof word);
            return std::max<std::size_t>(word >> 16U, 8);
        }
        if (!set_up) {
            if (head.size() < 12) {
                return 0;
            }
            // The X set-up has 12 fixed bytes, then the authorization name and data, each padded
            // to a multiple of 4. A name of 18 bytes and data of 16 make 12 + 20 + 16 = 48.
            const auto padded = [](std::size_t n) { return (n + 3) / 4 * 4; };
            return 12 + padded(number(6, 2)) + padded(number(8, 2));
        }
        if (head.size() < 4) {
            return 0;
        }
        // X requests give their length in units of 4 bytes, header included, so 2 means 8 bytes. A
        // length of 0 marks the extended form.
        if (const std::size_t words = number(2, 2); words != 0) {
            return words * 4;
        }
        // BIG-REQUESTS: the length follows, counting its own word.
        return head.size() < 8 ? 0 : std::max<std::size_t>(number(4, 4) * 4, 8);
    }
};

}  // namespace

struct relay::state {
    // One client with a server connection of its own. Queued chunks own their descriptors, and a
    // client of -1 marks a link that run will erase.
    struct link {
        int client = -1;
        int server = -1;
        std::deque<chunk> to_client;
        std::deque<chunk> to_server;
        message_reader reader;
    };

    // Guards count and cut, which callers read while the worker runs. The other members belong to
    // the worker from its start until it is joined.
    mutable std::mutex mutex;
    long count = 0;
    bool cut = false;

    relay_options options;
    // The relay's socket, and on X the display's abstract socket beside it.
    int listeners[2] = {-1, -1};
    // A byte written to this pipe ends run, even during a hang.
    int wake[2] = {-1, -1};
    std::vector<std::unique_ptr<link>> links;

    explicit state(relay_options o) : options(std::move(o))
    {
    }

    // Closes both sides and any descriptors still queued, but leaves the link in the list, so that
    // run's indexes stay matched to its poll entries. Dropping twice does no harm.
    void drop(link &l)
    {
        for (std::deque<chunk> *queue : {&l.to_client, &l.to_server}) {
            for (chunk &c : *queue) {
                close_all(c.fds);
            }
            queue->clear();
        }
        if (l.client >= 0) {
            close(l.client);
        }
        if (l.server >= 0) {
            close(l.server);
        }
        l.client = -1;
        l.server = -1;
    }

    // Sends until the queue is empty or the socket is full, both of which return true; false means
    // that the connection has failed. Chunks must not be empty.
    static bool flush(int fd, std::deque<chunk> &queue)
    {
        while (!queue.empty()) {
            chunk &c = queue.front();
            iovec iov{c.bytes.data() + c.sent, c.bytes.size() - c.sent};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            std::vector<char> control;
            // Descriptors go with the first byte. If the socket is full, sent stays 0 and the next
            // attempt attaches them again.
            if (c.sent == 0 && !c.fds.empty()) {
                control.assign(CMSG_SPACE(c.fds.size() * sizeof(int)), 0);
                msg.msg_control = control.data();
                msg.msg_controllen = control.size();
                cmsghdr *header = CMSG_FIRSTHDR(&msg);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(c.fds.size() * sizeof(int));
                std::memcpy(CMSG_DATA(header), c.fds.data(), c.fds.size() * sizeof(int));
            }
            // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE for the
            // whole process.
            const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            if (c.sent == 0) {
                // The kernel now holds its own references in the message, so the relay's copies
                // can close.
                close_all(c.fds);
            }
            c.sent += static_cast<std::size_t>(n);
            // A partial send leaves the chunk in front: if 40000 of 65536 bytes went, the next
            // call starts at offset 40000.
            if (c.sent == c.bytes.size()) {
                queue.pop_front();
            }
        }
        return true;
    }

    // Reads what fd has; false once it has ended.
    static bool receive(int fd, chunk &c)
    {
        char buffer[65536];
        iovec iov{buffer, sizeof buffer};
        // Room for 253 descriptors, the most that Linux passes in one message.
        alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // Nothing to read is not an end: the chunk stays empty and the link lives on.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        }
        for (cmsghdr *h = CMSG_FIRSTHDR(&msg); n > 0 && h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                // The header's length without the header itself, in ints: 8 bytes of data are 2
                // descriptors.
                const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const std::size_t at = c.fds.size();
                c.fds.resize(at + count);
                std::memcpy(c.fds.data() + at, CMSG_DATA(h), count * sizeof(int));
            }
        }
        if (n <= 0) {
            return false;
        }
        c.bytes.assign(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Counts the messages that begin in bytes; where the cut message begins
    // among them, its offset, else bytes.size().
    std::size_t count_messages(link &l, const std::string &bytes)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        message_reader &r = l.reader;
        std::size_t i = 0;
        while (i < bytes.size()) {
            // The rest of a message is skipped without looking at it. left and head outlast the
            // call, so a message split over several reads is counted once.
            if (r.left > 0) {
                const std::size_t take = std::min(r.left, bytes.size() - i);
                i += take;
                r.left -= take;
                continue;
            }
            if (r.head.empty()) {
                // cut_at counts from 1 across all connections. With 3, two messages pass and the
                // offset of the third is returned; that one is not counted. On X the set-up counts
                // as a message, so 1 cuts before anything reaches the server.
                if (count + 1 == options.cut_at) {
                    return i;
                }
                ++count;
                if (r.protocol == wire::x11 && !r.set_up) {
                    // An X client states its byte order in its very first byte, 'B' for
                    // big-endian, and later lengths cannot be read without it.
                    r.big_endian = bytes[i] == 'B';
                }
            }
            r.head += bytes[i++];
            if (const std::size_t size = r.size_so_far(); size != 0) {
                // head took just enough bytes to learn the size. A 16-byte X request is known
                // after 4, leaving 12 to skip; an 8-byte Wayland message leaves 0, so the next
                // byte begins a new one.
                r.left = size > r.head.size() ? size - r.head.size() : 0;
                r.head.clear();
                r.set_up = true;
            }
        }
        return i;
    }

    void cut_everything()
    {
        {
            const std::lock_guard<std::mutex> hold(mutex);
            // Set before any connection closes, so that a caller who notices the break finds
            // has_cut true.
            cut = true;
        }
        for (auto &l : links) {
            if (l->client >= 0) {
                // Gives the client what the server had already sent, as far as its socket takes it
                // without waiting.
                flush(l->client, l->to_client);
            }
            drop(*l);
        }
        links.clear();
        // A server that ends by itself closes its clients' connections
        // before its socket (weston does), and a client may look at the
        // socket in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        close_listeners();
    }

    void close_listeners()
    {
        for (int &fd : listeners) {
            if (fd >= 0) {
                close(fd);
                // Marks it closed, since the destructor calls this again after run has.
                fd = -1;
            }
        }
    }

    // On X as Xlib connects: the display's abstract socket first, then its
    // path. In CI's runs, where many X servers start and end side by side,
    // a running Xvfb's path socket has been seen gone, its abstract one
    // still there.
    int connect_to_server() const
    {
        for (const bool abstract : {true, false}) {
            if (abstract && options.protocol != wire::x11) {
                continue;
            }
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string &path = options.server_path;
            const std::size_t offset = abstract ? 1 : 0;
            // The leading zero byte of an abstract name takes one place, so that form has room for
            // one character less.
            if (path.size() + offset >= sizeof address.sun_path) {
                return -1;
            }
            std::memcpy(address.sun_path + offset, path.data(), path.size());
            // The length is part of an abstract name: passing the whole structure's size would add
            // trailing zeros and name another socket.
            const auto size =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), size) == 0) {
                return fd;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        return -1;
    }

    void accept_client(int listener)
    {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            return;
        }
        // The client is accepted before the server is tried, so with no server it sees its
        // connection close instead of being refused.
        const int server = connect_to_server();
        if (server < 0) {
            close(client);
            return;
        }
        // Made non-blocking only now, so that connect could finish in one call.
        fcntl(server, F_SETFL, O_NONBLOCK);
        auto l = std::make_unique<link>();
        l->client = client;
        l->server = server;
        l->reader.protocol = options.protocol;
        links.push_back(std::move(l));
    }

    // One link's turn after poll; false once it has ended.
    bool serve(link &l, short client_events, short server_events, bool &cut_now)
    {
        if ((client_events & POLLIN) != 0) {
            chunk c;
            if (!receive(l.client, c)) {
                return false;
            }
            const std::size_t keep = count_messages(l, c.bytes);
            // A shorter count means that the cut message begins in this chunk; the bytes before it
            // still go to the server.
            if (keep < c.bytes.size()) {
                c.bytes.resize(keep);
                cut_now = true;
            }
            if (!c.bytes.empty()) {
                l.to_server.push_back(std::move(c));
            } else {
                // Nothing is left to carry the descriptors, and no queue will own them, so they
                // close here.
                close_all(c.fds);
            }
        }
        if ((server_events & POLLIN) != 0) {
            chunk c;
            if (!receive(l.server, c)) {
                // What the server said last, such as an error, is offered to the client before the
                // link goes.
                flush(l.client, l.to_client);
                return false;
            }
            if (!c.bytes.empty()) {
                l.to_client.push_back(std::move(c));
            }
        }
        // A hang-up with data still to read is left for later turns; the link ends once nothing
        // remains.
        if ((client_events & (POLLERR | POLLHUP)) != 0 && (client_events & POLLIN) == 0) {
            return false;
        }
        if ((server_events & (POLLERR | POLLHUP)) != 0 && (server_events & POLLIN) == 0) {
            flush(l.client, l.to_client);
            return false;
        }
        return flush(l.server, l.to_server) && flush(l.client, l.to_client);
    }

    void run()
    {
        using clock = std::chrono::steady_clock;
        std::optional<clock::time_point> hang_until;
        for (;;) {
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
            // During a hang just the wake pipe is polled: connections stay open but nobody reads
            // or answers them.
            if (!hang_until) {
                for (const int fd : listeners) {
                    if (fd >= 0) {
                        fds.push_back({fd, POLLIN, 0});
                    }
                }
                for (const auto &l : links) {
                    // POLLOUT is asked for only with something queued; an idle socket is nearly
                    // always writable, and poll would return at once in a loop.
                    fds.push_back(
                        {l->client,
                         static_cast<short>(POLLIN | (l->to_client.empty() ? 0 : POLLOUT)), 0});
                    fds.push_back(
                        {l->server,
                         static_cast<short>(POLLIN | (l->to_server.empty() ? 0 : POLLOUT)), 0});
                }
            }
            const int timeout_ms =
                hang_until ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  *hang_until - clock::now())
                                                  .count())
                           : -1;
            // A hang deadline already passed must give 0, since a negative timeout would make poll
            // wait forever.
            if (poll(fds.data(), fds.size(), std::max(timeout_ms, hang_until ? 0 : -1)) < 0
                && errno != EINTR) {
                break;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                break;
            }
            if (hang_until) {
                if (clock::now() >= *hang_until) {
                    hang_until.reset();
                    cut_everything();
                }
                continue;
            }
            std::size_t at = 1;
            for (const int fd : listeners) {
                if (fd >= 0 && (fds[at++].revents & POLLIN) != 0) {
                    accept_client(fd);
                }
            }
            bool cut_now = false;
            // The entries are the wake pipe, the open listeners, then two per link: with 2
            // listeners and 3 links, 9 entries, at is 3 and polled is 3. Clients accepted just
            // above are at the list's end and wait for the next turn.
            const std::size_t polled = (fds.size() - at) / 2;
            for (std::size_t k = 0; k < polled; ++k) {
                link &l = *links[k];
                if (!serve(l, fds[at + 2 * k].revents, fds[at + 2 * k + 1].revents, cut_now)) {
                    drop(l);
                }
                // Later links are not read any more, so no client message after the cut point gets
                // through.
                if (cut_now) {
                    break;
                }
            }
            links.erase(std::remove_if(links.begin(), links.end(),
                                       [](const auto &l) { return l->client < 0; }),
                        links.end());
            if (cut_now) {
                for (auto &l : links) {
                    // Lets the server have the messages before the cut, as far as its sockets take
                    // them.
                    flush(l->server, l->to_server);
                }
                if (options.how == cut_how::hang_then_close) {
                    hang_until = clock::now() + std::chrono::seconds(1);
                } else {
                    cut_everything();
                }
            }
        }
        for (auto &l : links) {
            drop(*l);
        }
        links.clear();
        close_listeners();
    }
};

// Failures are left in failure instead of being thrown, and no worker starts then; the destructor
// copes with either outcome.
relay::relay(relay_options options_) : options(std::move(options_)), shared(new state(options))
{
    sockaddr_un address{};
    if (options.listen_path.size() >= sizeof address.sun_path) {
        failure = "the relay's socket path is too long: " + options.listen_path;
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, options.listen_path.c_str(), options.listen_path.size() + 1);
    // bind refuses a path that exists, so a socket file left there has to go first.
    unlink(options.listen_path.c_str());
    // The listener now belongs to the shared state, which closes it; the -1 marks that options no
    // longer holds it.
    shared->listeners[1] = options.abstract_listener;
    options.abstract_listener = -1;
    int &listener = shared->listeners[0];
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0
        || bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || listen(listener, 16) != 0 || pipe2(shared->wake, O_CLOEXEC) != 0) {
        failure = "the relay cannot listen on " + options.listen_path + ": " + std::strerror(errno);
        return;
    }
    // Started last, because the worker uses the listeners and the wake pipe without a lock.
    worker = std::thread([s = shared] { s->run(); });
}

relay::~relay()
{
    if (worker.joinable()) {
        const char stop = 0;
        static_cast<void>(write(shared->wake[1], &stop, 1));
        // Joined before anything closes: the worker may still be polling these descriptors.
        worker.join();
    }
    shared->close_listeners();
    for (const int fd : shared->wake) {
        if (fd >= 0) {
            close(fd);
        }
    }
    unlink(options.listen_path.c_str());
    delete shared;
}

long relay::messages() const
{
    const std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->count;
}

bool relay::has_cut() const
{
    const std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->cut;
}

namespace {

// A listening socket at name in the abstract namespace, or -1 where it is
// taken.
int listen_abstract(const std::string &name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte stays 0, which makes the name abstract. The kernel frees such a name when its
    // last descriptor closes, so there is no file to unlink.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0
        && (bind(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0
            || listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

x_display_slot::x_display_slot()
{
    // Taken as an X server takes its number: its lock file, and its abstract
    // socket, which Xlib tries before the socket's path and which an X
    // server looking for a free number (Xvfb -displayfd) skips. Abstract
    // sockets are the machine's, shared with other roots (CI's legs run
    // side by side), which see none of this root's lock files.
    for (int number = 200; number < 1000; ++number) {
        const std::string lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
        const std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
        // O_EXCL makes creating the file the test itself, so two processes cannot both take one
        // number.
        const int fd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0) {
            continue;
        }
        char pid[16];
        // X lock files hold the owner's pid in ten columns and a newline: 4321 becomes six spaces,
        // the digits and the newline, 11 bytes.
        const int n = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
        const bool written = write(fd, pid, static_cast<std::size_t>(n)) == n;
        close(fd);
        const int abstract =
            written && access(socket_path.c_str(), F_OK) != 0 ? listen_abstract(socket_path) : -1;
        if (abstract < 0) {
            // The number is in use elsewhere, or the lock could not be written, so the lock is
            // given back before the next number is tried.
            unlink(lock_path.c_str());
            continue;
        }
        abstract_listener = abstract;
        lock = lock_path;
        path = socket_path;
        display = ":" + std::to_string(number);
        return;
    }
}

x_display_slot::~x_display_slot()
{
    if (abstract_listener >= 0) {
        close(abstract_listener);
    }
    // Empty when no number was taken; a lock that is another server's is left alone.
    if (!lock.empty()) {
        unlink(lock.c_str());
    }
}
