// brushconv-glycin: a glycin loader for brush images, so that GNOME's image
// viewer (Loupe) and every other program that loads pictures through glycin
// opens them.
//
// glycin starts one loader per image inside its sandbox, with no arguments
// and one end of a socket pair as standard input, and speaks D-Bus to it
// on that socket: it calls org.gnome.glycin.Loader's Init with a
// descriptor to read the file from, then Frame for the picture. The
// loader's replies are the image's size, then one frame of grey bytes in
// a memfd; every failure is one of glycin's errors, with the decoder's
// words where the file is at fault.
//
// The sandbox's system-call filter kills the process at the first call it
// does not allow: the connection is spoken here on the socket (peer.h),
// and the process ends with the exit system call, since exit_group, which
// returning from main or exit() make, is not allowed either.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "image.h"
#include "peer.h"

namespace {

constexpr char interface_name[] = "org.gnome.glycin.Loader";

void say(const char* what, const GError* error)
{
    const char* text = error ? error->message : "";
    const char* parts[] = {"brushconv-glycin: ", what, error ? ": " : "", text, "\n"};
    for (const char* part : parts)
        if (write(STDERR_FILENO, part, std::strlen(part)) < 0)
            return;
}

GDBusMessage* error_reply(GDBusMessage* call, const GError* error)
{
    return g_dbus_message_new_method_error_literal(call, image_failure_name(error->code), error->message);
}

GDBusMessage* invalid_arguments(GDBusMessage* call, const char* signature)
{
    return g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                                           "%s expects the arguments %s", g_dbus_message_get_member(call),
                                           signature);
}

// Init((hsa{sv})) -> (uua{sv}): the file's descriptor, its MIME type and
// details in; the size and the format's name out.
GDBusMessage* init(brush_image& image, GDBusMessage* call)
{
    GVariant* body = g_dbus_message_get_body(call);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("((hsa{sv}))")))
        return invalid_arguments(call, "((hsa{sv}))");
    if (image.fd >= 0 || image.header_read)
        return g_dbus_message_new_method_error_literal(call, "org.gnome.glycin.Error.InternalLoaderError",
                                                       "this loader has an image already");
    gint32 handle = -1;
    g_variant_get(body, "((hs@a{sv}))", &handle, nullptr, nullptr);
    GUnixFDList* fds = g_dbus_message_get_unix_fd_list(call);
    GError* error = nullptr;
    const int fd = fds ? g_unix_fd_list_get(fds, handle, &error) : -1;
    if (fd < 0) {
        GDBusMessage* reply = g_dbus_message_new_method_error(
            call, "org.freedesktop.DBus.Error.InvalidArgs", "Init came without the file's descriptor%s%s",
            error ? ": " : "", error ? error->message : "");
        g_clear_error(&error);
        return reply;
    }
    if (!image_open(image, fd, &error)) {
        GDBusMessage* reply = error_reply(call, error);
        g_error_free(error);
        return reply;
    }
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&details, "{sv}", "format_name", g_variant_new_string("Brush"));
    // The one entry glycin requires: it rotates nothing for us.
    g_variant_builder_add(&details, "{sv}", "transformations_applied", g_variant_new_boolean(FALSE));
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, g_variant_new("((uua{sv}))", static_cast<guint32>(image.decoder.width()),
                                                 static_cast<guint32>(image.decoder.height()), &details));
    return reply;
}

// Frame(a{sv}) -> (uuuuh(tu)a{sv}): the request, which may ask for a
// scale (uu), in; width, height, stride, memory format, the memfd, no
// delay (a still picture) and details out.
GDBusMessage* frame(brush_image& image, GDBusMessage* call)
{
    GVariant* body = g_dbus_message_get_body(call);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})")))
        return invalid_arguments(call, "(a{sv})");
    GVariant* request = g_variant_get_child_value(body, 0);
    guint32 scale_width = 0;
    guint32 scale_height = 0;
    g_variant_lookup(request, "scale", "(uu)", &scale_width, &scale_height);
    g_variant_unref(request);
    // Beyond any brush image's size, a scale asks for no reduction.
    const int width = scale_width > 65535 ? 0 : static_cast<int>(scale_width);
    const int height = scale_height > 65535 ? 0 : static_cast<int>(scale_height);

    brush_frame made;
    GError* error = nullptr;
    if (!image_frame(image, width, height, &made, &error)) {
        GDBusMessage* reply = error_reply(call, error);
        g_error_free(error);
        return reply;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&made.memfd, 1);
    constexpr guint32 g8 = 19;  // glycin's MemoryFormat::G8
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&details, "{sv}", "grayscale", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&details, "{sv}", "bit_depth", g_variant_new_byte(1));
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, g_variant_new("((uuuuh(tu)a{sv}))", static_cast<guint32>(made.width),
                                                 static_cast<guint32>(made.height), static_cast<guint32>(made.stride),
                                                 g8, 0, static_cast<guint64>(0), 0u, &details));
    g_dbus_message_set_unix_fd_list(reply, fds);
    g_object_unref(fds);
    return reply;
}

// The reply to one message; null for one that wants none.
GDBusMessage* answer(brush_image& image, GDBusMessage* message)
{
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED))
        return nullptr;
    const char* member = g_dbus_message_get_member(message);
    const char* interface = g_dbus_message_get_interface(message);
    const bool ours = g_strcmp0(g_dbus_message_get_path(message), "/org/gnome/glycin") == 0 &&
                      (!interface || std::strcmp(interface, interface_name) == 0);
    if (ours && g_strcmp0(member, "Init") == 0)
        return init(image, message);
    if (ours && g_strcmp0(member, "Frame") == 0)
        return frame(image, message);
    return g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod",
                                           "no method %s.%s at %s here", interface ? interface : "(none)",
                                           member ? member : "(none)", g_dbus_message_get_path(message));
}

// Serves glycin until it closes the connection. False on a failure.
bool serve(int socket)
{
    if (!peer_authenticate(socket)) {
        say("glycin's authentication failed", nullptr);
        return false;
    }
    auto* image = static_cast<brush_image*>(g_try_malloc(sizeof(brush_image)));
    if (!image) {
        say("not enough memory to start", nullptr);
        return false;
    }
    new (image) brush_image;
    bool ok = true;
    for (;;) {
        GError* error = nullptr;
        GDBusMessage* message = peer_receive(socket, &error);
        if (!message) {
            if (error)
                say("the connection to glycin failed", error);
            ok = !error;
            g_clear_error(&error);
            break;
        }
        GDBusMessage* reply = answer(*image, message);
        g_object_unref(message);
        if (reply && !peer_send(socket, reply, &error)) {
            say("the connection to glycin failed", error);
            g_clear_error(&error);
            g_object_unref(reply);
            ok = false;
            break;
        }
        if (reply)
            g_object_unref(reply);
    }
    image_close(*image);
    image->~brush_image();
    g_free(image);
    return ok;
}

}  // namespace

int main()
{
    const bool served = serve(STDIN_FILENO);
    // The exit system call: the sandbox allows it, and no exit_group.
    syscall(SYS_exit, served ? 0 : 1);
    return 1;
}
