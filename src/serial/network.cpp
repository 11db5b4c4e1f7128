// SPDX-License-Identifier: MIT
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "serial/serial.h"

namespace kestro {

bool network_port = false;

namespace {

constexpr char PREFIX[] = "rfc2217://";
constexpr std::size_t PREFIX_LENGTH = sizeof PREFIX - 1;
constexpr int CONNECT_TIMEOUT_MS = 10000;
// Each exchange with the server at start-up: a server on the far side of a slow link answers
// within it, and a silent one does not hold the start for long.
constexpr int ANSWER_TIMEOUT_MS = 5000;
// A link gone dead ends the run as an unplugged adapter does, within about half a minute
// whether or not keys wait to go out.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 5;
constexpr int KEEPALIVE_COUNT = 3;
constexpr unsigned int USER_TIMEOUT_MS = 30000;
constexpr std::int32_t TELNET_TIMING_MARK = 6;
// Board output that arrives while the far port is being set, kept for the run's first reads.
constexpr std::int32_t EARLY_MAX = 4096;

TelnetDecoder decoder;
unsigned char early[EARLY_MAX];
std::int32_t early_start = 0;
std::int32_t early_count = 0;

// Replies decoded by the reading thread, waiting for the writing one.
pthread_mutex_t reply_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned char waiting[TELNET_REPLY_MAX];
std::int32_t waiting_count = 0;  // under reply_lock
std::atomic<std::int32_t> waiting_hint{0};
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

class ReplyGuard {
  public:
    ReplyGuard() { pthread_mutex_lock(&reply_lock); }
    ~ReplyGuard() { pthread_mutex_unlock(&reply_lock); }
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;
};

void leave_replies(const TelnetReplies& r) {
    ReplyGuard guard;
    const std::int32_t n =
        r.count < TELNET_REPLY_MAX - waiting_count ? r.count : TELNET_REPLY_MAX - waiting_count;
    std::memcpy(waiting + waiting_count, r.bytes, static_cast<std::size_t>(n));
    waiting_count += n;
    waiting_hint.store(waiting_count, std::memory_order_relaxed);
}

std::int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int left_ms(std::int64_t deadline) {
    const std::int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One poll of serial_fd for `events` until the deadline: 1 ready, 0 timed out, -1 failed.
int wait_port(short events, std::int64_t deadline) {
    for (;;) {
        pollfd p{serial_fd, events, 0};
        const int ready = poll(&p, 1, left_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

// Start-up writes: the output queue is not in use yet, so they go straight out, whole.
int send_now(const unsigned char* bytes, std::int32_t count) {
    const std::int64_t deadline = now_ms() + ANSWER_TIMEOUT_MS;
    while (count > 0) {
        const ssize_t n = network_write(bytes, static_cast<std::size_t>(count));
        if (n > 0) {
            bytes += n;
            count -= static_cast<std::int32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        const int ready = wait_port(POLLOUT, deadline);
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return 0;
}

void keep_early(const unsigned char* bytes, std::int32_t count) {
    const std::int32_t room = EARLY_MAX - early_count;
    const std::int32_t n = count < room ? count : room;
    std::memcpy(early + early_count, bytes, static_cast<std::size_t>(n));
    early_count += n;
}

// Reads and decodes until `done` holds: 0, or -1 with errno ETIMEDOUT, `closed_errno` when the
// server ends the connection, or the read's own.
int negotiate_until(bool (*done)(const TelnetDecoder&), int closed_errno) {
    const std::int64_t deadline = now_ms() + ANSWER_TIMEOUT_MS;
    while (!done(decoder)) {
        const int ready = wait_port(POLLIN, deadline);
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        unsigned char bytes[512];
        const ssize_t n = read(serial_fd, bytes, sizeof bytes);
        if (n == 0) {
            errno = closed_errno;
            return -1;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        TelnetReplies replies;
        const std::int32_t data =
            telnet_decode(decoder, bytes, static_cast<std::int32_t>(n), replies);
        keep_early(bytes, data);
        // A server that has ended the connection fails the reply; the reads that follow still
        // give what it said before, then the end.
        if (replies.count > 0 && send_now(replies.bytes, replies.count) < 0 && errno != EPIPE &&
            errno != ECONNRESET)
            return -1;
    }
    return 0;
}

bool comport_answered(const TelnetDecoder& d) {
    return comport_state(d) != OPTION_WANT_YES;
}

bool signature_answered(const TelnetDecoder& d) {
    return d.answers_seen & (1u << COMPORT_SIGNATURE);
}

constexpr std::uint32_t SETTINGS_ANSWERS = 1u << COMPORT_SET_BAUDRATE | 1u << COMPORT_SET_DATASIZE |
                                           1u << COMPORT_SET_PARITY | 1u << COMPORT_SET_STOPSIZE |
                                           1u << COMPORT_SET_CONTROL;

bool settings_answered(const TelnetDecoder& d) {
    return (d.answers_seen & SETTINGS_ANSWERS) == SETTINGS_ANSWERS;
}

// The resolver's failures are no error numbers: each gets the nearest one.
int resolver_errno(int code) {
    switch (code) {
        case EAI_AGAIN:
            return EAGAIN;
        case EAI_MEMORY:
            return ENOMEM;
        case EAI_SYSTEM:
            return errno;
        default:
            return ENXIO;
    }
}

// HOST and PORT of the address into `host` (room for NI_MAXHOST) and `port`; -1 if malformed.
int split_address(const char* address, char* host, char* port) {
    const char* rest = address + PREFIX_LENGTH;
    const char* host_end;
    const char* colon;
    if (*rest == '[') {
        ++rest;
        host_end = std::strchr(rest, ']');
        if (host_end == nullptr || host_end[1] != ':') return -1;
        colon = host_end + 1;
    } else {
        colon = std::strrchr(rest, ':');
        if (colon == nullptr || std::memchr(rest, ':', static_cast<std::size_t>(colon - rest)))
            return -1;
        host_end = colon;
    }
    const std::size_t host_length = static_cast<std::size_t>(host_end - rest);
    if (host_length == 0 || host_length >= NI_MAXHOST) return -1;
    std::memcpy(host, rest, host_length);
    host[host_length] = '\0';
    const char* digits = colon + 1;
    long number = 0;
    std::size_t n = 0;
    for (; digits[n] != '\0'; ++n) {
        if (digits[n] < '0' || digits[n] > '9' || n >= 5) return -1;
        number = number * 10 + (digits[n] - '0');
    }
    if (n == 0 || number < 1 || number > 65535) return -1;
    std::memcpy(port, digits, n + 1);
    return 0;
}

// A non-blocking connect waited for; the socket, or -1 with errno.
int connect_to(const addrinfo& a) {
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) return fd;
    int error = errno;
    if (error == EINPROGRESS) {
        const std::int64_t deadline = now_ms() + CONNECT_TIMEOUT_MS;
        int ready;
        do {
            pollfd p{fd, POLLOUT, 0};
            ready = poll(&p, 1, left_ms(deadline));
        } while (ready < 0 && errno == EINTR);
        socklen_t length = sizeof error;
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
            error = errno;
        }
        if (error == 0) return fd;
    }
    close(fd);
    errno = error;
    return -1;
}

void tune_socket(int fd) {
    const int on = 1;
    // A key goes out as it is typed, not held back for the next one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_COUNT, sizeof KEEPALIVE_COUNT);
#ifdef TCP_USER_TIMEOUT
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &USER_TIMEOUT_MS, sizeof USER_TIMEOUT_MS);
#endif
}

// ser2net greets a client beyond its one with this text, then ends the connection.
bool early_says_in_use() {
    static constexpr char IN_USE[] = "in use";
    for (std::int32_t i = 0; i + 6 <= early_count; ++i) {
        if (std::memcmp(early + i, IN_USE, 6) == 0) return true;
    }
    return false;
}

bool never(const TelnetDecoder&) {
    return false;
}

// A write to a server that has ended the connection already fails, and what it said before
// ending it is still to be read.
int ended_early() {
    if (errno == EPIPE || errno == ECONNRESET) {
        negotiate_until(never, ECONNRESET);
        errno = ECONNRESET;
    }
    return -1;
}

int negotiate_opening() {
    unsigned char opening[TELNET_OPENING_SIZE];
    if (send_now(opening, telnet_opening(decoder, opening)) < 0) return ended_early();
    if (negotiate_until(comport_answered, ECONNRESET) < 0) return -1;
    if (comport_state(decoder) != OPTION_YES) return 0;
    // Only the answer to a request of ours shows that the server has taken this client on.
    unsigned char request[COMPORT_REQUEST_MAX];
    if (send_now(request, comport_request(COMPORT_SIGNATURE, 0, 0, request)) < 0)
        return ended_early();
    return negotiate_until(signature_answered, ECONNRESET);
}

std::uint32_t parity_value(std::int32_t parity) {
    if (parity == PARITY_ODD) return COMPORT_PARITY_ODD;
    if (parity == PARITY_EVEN) return COMPORT_PARITY_EVEN;
    return COMPORT_PARITY_NONE;
}

std::uint32_t flow_value(std::int32_t flow) {
    if (flow == FLOW_RTSCTS) return COMPORT_FLOW_HARDWARE;
    if (flow == FLOW_XONXOFF) return COMPORT_FLOW_XONXOFF;
    return COMPORT_FLOW_NONE;
}

}  // namespace

bool is_network_address(const char* path) {
    return std::strncmp(path, PREFIX, PREFIX_LENGTH) == 0;
}

int open_network_port(const char* address) {
    char host[NI_MAXHOST];
    char port[6];
    serial_fd = -1;
    if (split_address(address, host, port) < 0) {
        errno = EINVAL;
        return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int code = getaddrinfo(host, port, &hints, &found); code != 0) {
        errno = resolver_errno(code);
        return -1;
    }
    int error = ENXIO;
    for (const addrinfo* a = found; a != nullptr && serial_fd < 0; a = a->ai_next) {
        serial_fd = connect_to(*a);
        if (serial_fd < 0) error = errno;
    }
    freeaddrinfo(found);
    if (serial_fd < 0) {
        errno = error;
        return -1;
    }
    network_port = true;
    tune_socket(serial_fd);
    if (negotiate_opening() < 0) {
        error = errno == ECONNRESET && early_says_in_use() ? EBUSY : errno;
        close(serial_fd);
        serial_fd = -1;
        errno = error;
        return -1;
    }
    return 0;
}

int configure_network_port() {
    termios unused{};
    if (const int result = settings_to_termios(settings, unused); result < 0) return result;
    // A line that cannot be set, as a local path that is no terminal reports it (and the same
    // number on every CPU, which EOPNOTSUPP is not).
    if (comport_state(decoder) != OPTION_YES) {
        errno = ENOTTY;
        return -1;
    }
    const Settings& s = settings;
    struct Request {
        std::int32_t command;
        std::uint32_t value;
        std::int32_t size;
    };
    const Request requests[] = {
        {COMPORT_SET_BAUDRATE, static_cast<std::uint32_t>(s.baud_rate), 4},
        {COMPORT_SET_DATASIZE, static_cast<std::uint32_t>(s.data_bits), 1},
        {COMPORT_SET_PARITY, parity_value(s.parity), 1},
        {COMPORT_SET_STOPSIZE, static_cast<std::uint32_t>(s.stop_bits), 1},
        {COMPORT_SET_CONTROL, flow_value(s.flow_control), 1},
    };
    unsigned char bytes[sizeof requests / sizeof requests[0] * COMPORT_REQUEST_MAX];
    std::int32_t n = 0;
    for (const Request& r : requests)
        n += comport_request(r.command, r.value, r.size, bytes + n);
    decoder.answers_seen = 0;
    if (send_now(bytes, n) < 0 || negotiate_until(settings_answered, EIO) < 0) return -1;
    for (const Request& r : requests) {
        if (decoder.answers[r.command] != static_cast<std::int64_t>(r.value)) {
            errno = EINVAL;
            return -1;
        }
    }
    // Board output read while waiting is handed out by the first reads of the run, which come
    // only when the socket is readable: a DO TIMING-MARK gets an answer that makes it so.
    if (early_count > 0) {
        const unsigned char mark[] = {TELNET_IAC, TELNET_DO, TELNET_TIMING_MARK};
        if (send_now(mark, sizeof mark) < 0) return -1;
    }
    return 0;
}

ssize_t network_receive(unsigned char* into, std::int32_t room) {
    if (early_count > 0) {
        const std::int32_t n = room < early_count ? room : early_count;
        std::memcpy(into, early + early_start, static_cast<std::size_t>(n));
        early_start += n;
        early_count -= n;
        return n;
    }
    const ssize_t n = read(serial_fd, into, static_cast<std::size_t>(room));
    if (n == 0 && room > 0) {
        errno = EIO;
        return -1;
    }
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    TelnetReplies replies;
    const std::int32_t data = telnet_decode(decoder, into, static_cast<std::int32_t>(n), replies);
    if (replies.count > 0) leave_replies(replies);
    return data;
}

int network_send(const void* bytes, std::int32_t count) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    if (count < 0) return -1;
    network_queue_replies();
    // A batch of keys is one unit too: it fits whole, escaped, or nothing of it is queued.
    std::int32_t escaped = count;
    for (std::int32_t i = 0; i < count; ++i)
        escaped += b[i] == TELNET_IAC;
    if (escaped > port_room()) return -1;
    constexpr std::int32_t PIECE = 512;
    unsigned char unit[2 * PIECE];
    for (std::int32_t at = 0; at < count; at += PIECE) {
        const std::int32_t n = count - at < PIECE ? count - at : PIECE;
        if (port_send_unit(unit, telnet_escape(b + at, n, unit)) < 0) return -1;
    }
    return 0;
}

void network_queue_replies() {
    if (waiting_hint.load(std::memory_order_relaxed) == 0) return;
    TelnetReplies replies;
    {
        ReplyGuard guard;
        std::memcpy(replies.bytes, waiting, static_cast<std::size_t>(waiting_count));
        replies.count = waiting_count;
        waiting_count = 0;
        waiting_hint.store(0, std::memory_order_relaxed);
    }
    port_send_unit(replies.bytes, replies.count);
}

std::int32_t network_replies_waiting() {
    return waiting_hint.load(std::memory_order_relaxed);
}

ssize_t network_write(const void* bytes, std::size_t count) {
    return send(serial_fd, bytes, count, MSG_NOSIGNAL);
}

ssize_t network_writev(const iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    return sendmsg(serial_fd, &message, MSG_NOSIGNAL);
}

}  // namespace kestro
