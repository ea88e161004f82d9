// --listen: a TCP listener whose every caller gets a session process of its own, up to
// --max-sessions at once and --max-per-address from one address; the next one hears that the
// host is busy.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/serve.h"

namespace {

constexpr std::size_t DRAIN_LIMIT = 4096;  // bytes read away from a caller who is refused

const char busy_text[] =
    "\r\nThis host is busy: every line is in use. Please call again later.\r\n";

// "1 session", "2 sessions".
std::string count_of(std::size_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

int make_listener(const std::string& where) {
    std::string host = "127.0.0.1";
    std::string port = where;
    const std::size_t colon = where.rfind(':');
    if (colon != std::string::npos) {
        if (colon > 0) host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) host_fail("--listen " + where + ": " + gai_strerror(rc));
    int fd = -1;
    std::string why;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        const int on = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd >= 0 && (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0)) {
            why = strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) host_fail("--listen " + where + ": " + (why.empty() ? "no address" : why));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    char name[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        std::printf("%s:%s\n", name, serv);
        std::fflush(stdout);
    }
    return fd;
}

// What a caller is counted under for --max-per-address: its IPv4 address, or the /64 of its
// IPv6 one, since a machine is given a whole /64 and may take any address in it; an IPv4
// address mapped into IPv6 (how a listener on :: sees IPv4 callers) counts as that IPv4
// address. "" for a caller with no IP address, which no such limit counts.
std::string address_key(const sockaddr_storage& a) {
    constexpr std::size_t IPV6_PREFIX = 8;  // bytes of /64
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
        return "4:" + std::string(reinterpret_cast<const char*>(&in), sizeof in);
    }
    if (a.ss_family != AF_INET6) return "";
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    const char* bytes = reinterpret_cast<const char*>(in6.s6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6)) return "4:" + std::string(bytes + 12, 4);
    return "6:" + std::string(bytes, IPV6_PREFIX);
}

// The caller past a limit hears that the host is busy and is let go, without the listener ever
// waiting on it: one write that cannot block, and what the caller sent is read away first so
// that the close does not reset the connection before the line is read. `why` is for the log.
void refuse_busy(int fd, const std::string& peer, const std::string& why) {
    (void)!send(fd, busy_text, sizeof busy_text - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    char sink[512];
    for (std::size_t taken = 0; taken < DRAIN_LIMIT;) {
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
    log_line("busy: " + log_safe(peer) + " refused, " + why);
}

}  // namespace

[[noreturn]] void serve_listen(const std::string& where, int max_sessions, int max_per_address,
                               bool telnet) {
    supervisor_start();
    const int listener = make_listener(where);
    for (;;) {
        if (!supervise(listener, -1)) continue;
        for (;;) {  // every caller waiting, so that a burst is not served one poll at a time
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const int fd =
                accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN &&
                    errno != EWOULDBLOCK && errno != EMFILE && errno != ENFILE) {
                    host_fail(std::string("accept: ") + strerror(errno));
                }
                if (errno == EMFILE || errno == ENFILE) sleep_ms(100);
                break;
            }
            // The connection itself is served blocking, as any line; only the listener is not.
            const std::string peer = socket_peer(fd);
            const std::string address = address_key(from);
            // One caller reconnecting must not hold every place: past its address's share, it
            // is refused as if the host were full, and callers from elsewhere are still served.
            const std::size_t running = sessions_running();
            const std::size_t same = address.empty() ? 0 : sessions_from(address);
            if (static_cast<int>(running) >= max_sessions) {
                refuse_busy(fd, peer, count_of(running, "session") + " running");
            } else if (max_per_address > 0 && static_cast<int>(same) >= max_per_address) {
                refuse_busy(fd, peer,
                            count_of(same, "session") + " from its address running " +
                                "(--max-per-address " + std::to_string(max_per_address) + ")");
            } else {
                spawn(fd, peer, Kind::Once, listener, telnet, address);
            }
        }
    }
}
