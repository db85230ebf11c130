// The loader's end of the private D-Bus connection that glycin opens on
// the loader's standard input, spoken on the socket itself: glycin's
// sandbox kills a process that makes the calls GLib's own connection makes
// while it sets up (getsockopt and getsockname among them). GLib is used
// only to turn messages into bytes and back (GDBusMessage), which needs no
// system call at all.
//
// glycin is the server: it authenticates with ANONYMOUS only, and passes
// file descriptors with each message that carries any (SCM_RIGHTS), the
// descriptor to read the image from in, the frame's memory out.
#ifndef GLYCIN_PEER_H
#define GLYCIN_PEER_H

#include <gio/gio.h>

// The client's side of the authentication: ANONYMOUS, descriptor passing
// asked for, then the switch to messages. False when the server refuses
// anything or the socket fails.
bool peer_authenticate(int socket);

// The next message, with the descriptors it carries in its descriptor
// list. Null at the end of the connection (error left unset) or on a
// failure (error set): a broken message or socket, or a message larger
// than any glycin sends.
GDBusMessage* peer_receive(int socket, GError** error);

// Sends message with the descriptors of its list; the message's serial is
// set here. False, with error set, when the socket fails.
bool peer_send(int socket, GDBusMessage* message, GError** error);

#endif
