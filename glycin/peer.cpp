#include "peer.h"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// glycin's requests are a few hundred bytes; anything past this is no
// request of glycin's.
constexpr gssize max_message = 64 * 1024;
// Descriptors taken with one read: glycin sends one per request.
constexpr int max_fds = 16;
constexpr gsize fixed_header = 16;

void set_errno_error(GError** error, const char* what)
{
    const int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s: %s", what, g_strerror(code));
}

// Waits until the socket can be read or written: glycin hands it over
// non-blocking.
bool wait_for(int socket, short events)
{
    pollfd ready{socket, events, 0};
    for (;;) {
        if (poll(&ready, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void close_all(int* fds, int count)
{
    for (int i = 0; i < count; ++i)
        close(fds[i]);
}

// Reads exactly size bytes, adding the descriptors that come with them to
// fds. 0 at the end of the connection before the first byte, -1 on a
// failure (errno set; EPROTO for an end in the middle or too many
// descriptors), size otherwise.
gssize read_exactly(int socket, char* data, gsize size, int* fds, int* fd_count)
{
    gsize got = 0;
    while (got < size) {
        iovec part{data + got, size - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(socket, POLLIN))
                return -1;
            continue;
        }
        if (n < 0)
            return -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            int received[max_fds];
            std::memcpy(received, CMSG_DATA(c), sizeof(int) * static_cast<unsigned>(count));
            for (int i = 0; i < count; ++i) {
                if (*fd_count < max_fds)
                    fds[(*fd_count)++] = received[i];
                else
                    close(received[i]);
            }
        }
        if (n == 0) {
            if (got == 0)
                return 0;
            errno = EPROTO;
            return -1;
        }
        if (message.msg_flags & MSG_CTRUNC) {
            errno = EPROTO;
            return -1;
        }
        got += static_cast<gsize>(n);
    }
    return static_cast<gssize>(size);
}

// Writes all of data, with fds attached to its first byte.
bool write_all(int socket, const char* data, gsize size, const int* fds, int fd_count)
{
    gsize sent = 0;
    while (sent < size) {
        iovec part{const_cast<char*>(data) + sent, size - sent};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (fd_count > 0) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<unsigned>(fd_count));
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<unsigned>(fd_count));
            std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<unsigned>(fd_count));
        }
        // No SIGPIPE should glycin have gone: the write fails instead.
        const ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(socket, POLLOUT))
                return false;
            continue;
        }
        if (n < 0)
            return false;
        sent += static_cast<gsize>(n);
        fd_count = 0;
    }
    return true;
}

bool write_line(int socket, const char* line)
{
    return write_all(socket, line, std::strlen(line), nullptr, 0);
}

// Reads one line of the authentication, up to and including its CRLF,
// byte by byte so that nothing of the messages after it is taken.
bool read_line(int socket, char* line, gsize size)
{
    int no_fds[max_fds];
    int fd_count = 0;
    for (gsize at = 0; at + 1 < size; ++at) {
        if (read_exactly(socket, line + at, 1, no_fds, &fd_count) != 1)
            break;
        if (at > 0 && line[at - 1] == '\r' && line[at] == '\n') {
            line[at + 1] = '\0';
            close_all(no_fds, fd_count);
            return true;
        }
    }
    close_all(no_fds, fd_count);
    return false;
}

}  // namespace

bool peer_authenticate(int socket)
{
    // The NUL byte the protocol starts with, then ANONYMOUS with a trace
    // of who we are ("brushconv" in hexadecimal), which the server may log.
    static const char auth[] = "\0AUTH ANONYMOUS 6272757368636f6e76\r\n";
    char line[256];
    if (!write_all(socket, auth, sizeof auth - 1, nullptr, 0) || !read_line(socket, line, sizeof line) ||
        std::strncmp(line, "OK ", 3) != 0)
        return false;
    if (!write_line(socket, "NEGOTIATE_UNIX_FD\r\n") || !read_line(socket, line, sizeof line) ||
        std::strcmp(line, "AGREE_UNIX_FD\r\n") != 0)
        return false;
    return write_line(socket, "BEGIN\r\n");
}

GDBusMessage* peer_receive(int socket, GError** error)
{
    char header[fixed_header];
    int fds[max_fds];
    int fd_count = 0;
    const gssize first = read_exactly(socket, header, fixed_header, fds, &fd_count);
    if (first <= 0) {
        if (first < 0)
            set_errno_error(error, "reading from glycin");
        close_all(fds, fd_count);
        return nullptr;
    }
    const gssize size = g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(header), fixed_header, error);
    if (size < 0 || size > max_message) {
        if (size > max_message)
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                        "a message of %" G_GSSIZE_FORMAT " bytes is no request of glycin's", size);
        close_all(fds, fd_count);
        return nullptr;
    }
    auto* blob = static_cast<char*>(g_try_malloc(static_cast<gsize>(size)));
    if (!blob) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "not enough memory for a message");
        close_all(fds, fd_count);
        return nullptr;
    }
    std::memcpy(blob, header, fixed_header);
    GDBusMessage* message = nullptr;
    if (read_exactly(socket, blob + fixed_header, static_cast<gsize>(size) - fixed_header, fds, &fd_count) !=
        size - static_cast<gssize>(fixed_header))
        set_errno_error(error, "reading from glycin");
    else
        message = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(blob), static_cast<gsize>(size),
                                               G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, error);
    g_free(blob);
    if (!message) {
        close_all(fds, fd_count);
        return nullptr;
    }
    if (fd_count > 0) {
        // The list takes the descriptors over.
        GUnixFDList* list = g_unix_fd_list_new_from_array(fds, fd_count);
        g_dbus_message_set_unix_fd_list(message, list);
        g_object_unref(list);
    }
    return message;
}

bool peer_send(int socket, GDBusMessage* message, GError** error)
{
    static guint32 serial = 0;
    g_dbus_message_set_serial(message, ++serial);
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, error);
    if (!blob)
        return false;
    GUnixFDList* list = g_dbus_message_get_unix_fd_list(message);
    int fd_count = list ? g_unix_fd_list_get_length(list) : 0;
    const int* fds = list ? g_unix_fd_list_peek_fds(list, nullptr) : nullptr;
    if (fd_count > max_fds)
        errno = EMSGSIZE;
    const bool sent = fd_count <= max_fds && write_all(socket, reinterpret_cast<char*>(blob), size, fds, fd_count);
    if (!sent)
        set_errno_error(error, "writing to glycin");
    g_free(blob);
    return sent;
}
