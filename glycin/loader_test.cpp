// brushconv-glycin driven as glycin drives it: started with one end of a
// socket pair as its standard input, authenticated by a D-Bus connection of
// GLib's own that plays glycin's part (the server, ANONYMOUS), handed the
// file through a second socket pair that a thread writes, as glycin's does,
// and asked for its frame. Every case checks that the loader read the whole
// file (the writer never meets a closed socket) and that it ends with
// status 0 once the connection closes. Where libseccomp is found the loader
// runs under a filter that raises SIGSYS, as glycin's does, for the calls
// glycin's sandbox refuses that a GLib program would otherwise make: the
// socket queries of GLib's own connection, uname, exit_group (the end of
// exit() and of returning from main), lseek and pwrite64.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brush_fixture.h"

#ifdef GLYCIN_TEST_FILTER
#include <linux/filter.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#endif

namespace {

#ifdef GLYCIN_TEST_FILTER
// The filter's program, made before the loader's process is forked, so that
// the child only installs it.
std::vector<sock_filter> refusing_filter()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    for (const char* call : {"getsockopt", "setsockopt", "getsockname", "uname", "exit_group", "lseek", "pwrite64"})
        EXPECT_EQ(seccomp_rule_add(filter, SCMP_ACT_TRAP, seccomp_syscall_resolve_name(call), 0), 0) << call;
    const int memfd = memfd_create("filter", MFD_CLOEXEC);
    EXPECT_EQ(seccomp_export_bpf(filter, memfd), 0);
    seccomp_release(filter);
    std::vector<sock_filter> program(static_cast<std::size_t>(lseek(memfd, 0, SEEK_END)) / sizeof(sock_filter));
    EXPECT_GT(pread(memfd, program.data(), program.size() * sizeof(sock_filter), 0), 0);
    close(memfd);
    return program;
}

void confine(std::vector<sock_filter>& program)
{
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        _exit(126);
}
#endif

// The file's bytes written into a socket, as glycin writes them, and
// whether all of them were taken.
struct file_writer {
    // Set before the thread starts, which may have sent every byte before
    // the constructor goes on: members are made in the order written.
    bool all_taken = false;
    std::thread thread;

    file_writer(int fd, std::string bytes)
        : thread([this, fd, bytes = std::move(bytes)] {
              std::size_t sent = 0;
              while (sent < bytes.size()) {
                  const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                  if (n < 0 && errno == EINTR)
                      continue;
                  if (n <= 0)
                      break;
                  sent += static_cast<std::size_t>(n);
              }
              all_taken = sent == bytes.size();
              close(fd);
          })
    {
    }
    bool finish()
    {
        if (thread.joinable())
            thread.join();
        return all_taken;
    }
};

struct frame_result {
    guint32 width = 0, height = 0, stride = 0, format = 0;
    std::vector<unsigned char> pixels;
    bool sealed = false;  // the memfd took glycin's seals while the loader ran
};

class loader {
public:
    loader()
    {
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            return;
#ifdef GLYCIN_TEST_FILTER
        std::vector<sock_filter> program = refusing_filter();
#endif
        pid_ = fork();
        if (pid_ == 0) {
            dup2(sockets[1], STDIN_FILENO);
#ifdef GLYCIN_TEST_FILTER
            confine(program);
#endif
            execl(LOADER, LOADER, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(sockets[1]);
        GSocket* socket = g_socket_new_from_fd(sockets[0], nullptr);
        GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
        g_object_unref(socket);
        gchar* guid = g_dbus_generate_guid();
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_sync(
            G_IO_STREAM(stream), guid,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                              G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS),
            nullptr, nullptr, &error);
        g_free(guid);
        g_object_unref(stream);
        if (error) {
            ADD_FAILURE() << "no connection to the loader: " << error->message;
            g_error_free(error);
        }
    }
    ~loader()
    {
        if (pid_ > 0) {
            EXPECT_EQ(close_and_wait(), 0);
        }
        if (writer_)
            writer_->finish();
    }

    // Closes the connection and waits for the loader: its exit status, or
    // 128 + the signal that ended it.
    int close_and_wait()
    {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        if (pid_ <= 0)
            return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // A method call; the reply, or null with error set.
    GVariant* call(const char* method, GVariant* arguments, const char* reply_type, GUnixFDList* in,
                   GUnixFDList** out, GError** error)
    {
        return g_dbus_connection_call_with_unix_fd_list_sync(connection_, nullptr, "/org/gnome/glycin",
                                                             "org.gnome.glycin.Loader", method, arguments,
                                                             G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                             60000, in, out, nullptr, error);
    }

    // Init with the file's bytes; the writer is started here.
    GVariant* init(const std::string& file, GError** error)
    {
        int sockets[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
        writer_ = std::make_unique<file_writer>(sockets[1], file);
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&sockets[0], 1);
        GVariant* reply = call("Init", g_variant_new("((hsa{sv}))", 0, "image/x-brush", nullptr), "((uua{sv}))",
                               fds, nullptr, error);
        g_object_unref(fds);
        return reply;
    }

    // Frame, with a scale when width and height are not 0.
    bool frame(guint32 width, guint32 height, frame_result* result, GError** error)
    {
        GVariantBuilder request;
        g_variant_builder_init(&request, G_VARIANT_TYPE_VARDICT);
        if (width && height)
            g_variant_builder_add(&request, "{sv}", "scale", g_variant_new("(uu)", width, height));
        GUnixFDList* fds = nullptr;
        GVariant* reply = call("Frame", g_variant_new("(a{sv})", &request), "((uuuuh(tu)a{sv}))", nullptr, &fds, error);
        if (!reply)
            return false;
        gint32 handle = -1;
        guint64 seconds = 1;
        guint32 nanoseconds = 1;
        g_variant_get(reply, "((uuuuh(tu)@a{sv}))", &result->width, &result->height, &result->stride,
                      &result->format, &handle, &seconds, &nanoseconds, nullptr);
        g_variant_unref(reply);
        EXPECT_EQ(seconds + nanoseconds, 0u) << "a still picture has no delay";
        const int memfd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
        if (fds)
            g_object_unref(fds);
        EXPECT_GE(memfd, 0);
        if (memfd < 0)
            return false;
        result->sealed = fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
        result->pixels.resize(static_cast<std::size_t>(lseek(memfd, 0, SEEK_END)));
        EXPECT_EQ(pread(memfd, result->pixels.data(), result->pixels.size(), 0),
                  static_cast<ssize_t>(result->pixels.size()));
        close(memfd);
        return true;
    }

    // Whether the loader took every byte of the file.
    bool file_read_whole() { return writer_ && writer_->finish(); }

private:
    pid_t pid_ = -1;
    GDBusConnection* connection_ = nullptr;
    std::unique_ptr<file_writer> writer_;
};

// The grey frame a picture must become at full size.
std::vector<unsigned char> full_size(const fixture::Picture& picture)
{
    std::vector<unsigned char> grey;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            grey.push_back(fixture::white(picture, x, y) ? 255 : 0);
    return grey;
}

struct remote_error {
    std::string name;
    std::string message;
};

remote_error take(GError* error)
{
    remote_error taken;
    if (!error)
        return taken;
    gchar* name = g_dbus_error_get_remote_error(error);
    taken.name = name ? name : "";
    g_free(name);
    g_dbus_error_strip_remote_error(error);
    taken.message = error->message;
    g_error_free(error);
    return taken;
}

std::mt19937 rng(38);

TEST(GlycinLoader, FramesHoldTheCommandsPixels)
{
    const fixture::Picture cases[] = {
        {1, 1, std::string("\x7f\xff", 2)},           // one black pixel, fifteen pad bits
        {16, 2, std::string("\x0f\xf0\xff\x00", 4)},  // no pad
        {17, 3, fixture::random_bytes(12, rng)},      // fifteen pad bits a row
        fixture::random_picture(33, 5, rng),
        fixture::random_picture(258, 3, rng),
        fixture::random_picture(1000, 700, rng),                 // many reads of the input
        {40, 20, fixture::random_bytes(61, rng)},                // data that stops early: white after it
        {12, 4, std::string(8, '\0') + std::string(5000, '\x5a')},  // bytes after the last row
    };
    for (const fixture::Picture& picture : cases) {
        SCOPED_TRACE(std::to_string(picture.width) + " x " + std::to_string(picture.height) + ", " +
                     std::to_string(picture.data.size()) + " bytes of data");
        loader glycin;
        GError* error = nullptr;
        GVariant* info = glycin.init(picture.brush(), &error);
        ASSERT_TRUE(info) << error->message;
        guint32 width = 0, height = 0;
        gchar* format = nullptr;
        GVariant* details = nullptr;
        g_variant_get(info, "((uu@a{sv}))", &width, &height, &details);
        EXPECT_EQ(width, static_cast<guint32>(picture.width));
        EXPECT_EQ(height, static_cast<guint32>(picture.height));
        EXPECT_TRUE(g_variant_lookup(details, "format_name", "s", &format));
        EXPECT_STREQ(format, "Brush");
        g_free(format);
        // glycin refuses details without it.
        gboolean transformed = TRUE;
        EXPECT_TRUE(g_variant_lookup(details, "transformations_applied", "b", &transformed));
        EXPECT_FALSE(transformed);
        g_variant_unref(details);
        g_variant_unref(info);

        frame_result frame;
        ASSERT_TRUE(glycin.frame(0, 0, &frame, &error)) << error->message;
        EXPECT_EQ(frame.width, width);
        EXPECT_EQ(frame.height, height);
        EXPECT_EQ(frame.stride, width);
        EXPECT_EQ(frame.format, 19u) << "G8";
        EXPECT_TRUE(frame.sealed) << "the loader kept a writable mapping of the frame";
        EXPECT_EQ(frame.pixels, full_size(picture));
        EXPECT_TRUE(glycin.file_read_whole());
    }
}

TEST(GlycinLoader, ScaledFramesAreTheReducersPictures)
{
    const fixture::Picture picture = fixture::random_picture(300, 200, rng);
    const fixture::Picture cut_short{300, 200, picture.data.substr(0, 3000)};
    struct scaled {
        const fixture::Picture* picture;
        guint32 asked_width, asked_height;
        int width, height;  // what the frame must be: never larger than the image
    } cases[] = {
        {&picture, 64, 48, 64, 48},
        {&picture, 299, 1, 299, 1},
        {&picture, 600, 50, 300, 50},
        {&cut_short, 37, 23, 37, 23},
    };
    for (const scaled& c : cases) {
        SCOPED_TRACE(std::to_string(c.asked_width) + " x " + std::to_string(c.asked_height));
        loader glycin;
        GError* error = nullptr;
        GVariant* info = glycin.init(c.picture->brush(), &error);
        ASSERT_TRUE(info) << error->message;
        g_variant_unref(info);
        frame_result frame;
        ASSERT_TRUE(glycin.frame(c.asked_width, c.asked_height, &frame, &error)) << error->message;
        EXPECT_EQ(frame.width, static_cast<guint32>(c.width));
        EXPECT_EQ(frame.height, static_cast<guint32>(c.height));
        EXPECT_EQ(frame.pixels, fixture::box_average(c.picture->width, c.picture->height, c.picture->data, c.width,
                                                     c.height));
        EXPECT_TRUE(glycin.file_read_whole());
    }
}

TEST(GlycinLoader, RandomPicturesAtRandomSizes)
{
    // Sizes, data cut anywhere or running on, and scales of every kind:
    // each frame the reference's, and each loader ending well.
    std::mt19937 random(4096);
    for (int n = 0; n < 40; ++n) {
        const int width = 1 + static_cast<int>(random() % 200);
        const int height = 1 + static_cast<int>(random() % 120);
        const std::size_t full = fixture::row_bytes(width) * static_cast<std::size_t>(height);
        const fixture::Picture picture{width, height, fixture::random_bytes(random() % (full + 50), random)};
        const bool scaled = random() % 2;
        const guint32 asked_width = scaled ? 1 + random() % 250 : 0;
        const guint32 asked_height = scaled ? 1 + random() % 250 : 0;
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", " +
                     std::to_string(picture.data.size()) + " bytes of data, asked " + std::to_string(asked_width) +
                     " x " + std::to_string(asked_height));
        loader glycin;
        GError* error = nullptr;
        GVariant* info = glycin.init(picture.brush(), &error);
        ASSERT_TRUE(info) << error->message;
        g_variant_unref(info);
        frame_result frame;
        ASSERT_TRUE(glycin.frame(asked_width, asked_height, &frame, &error)) << error->message;
        const int out_width = scaled ? std::min(width, static_cast<int>(asked_width)) : width;
        const int out_height = scaled ? std::min(height, static_cast<int>(asked_height)) : height;
        ASSERT_EQ(frame.width, static_cast<guint32>(out_width));
        ASSERT_EQ(frame.height, static_cast<guint32>(out_height));
        EXPECT_EQ(frame.pixels, fixture::box_average(width, height, picture.data, out_width, out_height));
        EXPECT_TRUE(glycin.file_read_whole());
    }
}

TEST(GlycinLoader, TheLargestPictureIs16384By16384)
{
    // A header alone: white, and over the cap only at full size.
    loader glycin;
    GError* error = nullptr;
    GVariant* info = glycin.init(fixture::brush(16385, 16384, ""), &error);
    ASSERT_TRUE(info) << error->message;
    g_variant_unref(info);
    frame_result frame;
    ASSERT_TRUE(glycin.frame(256, 256, &frame, &error)) << error->message;
    EXPECT_EQ(frame.pixels, std::vector<unsigned char>(256 * 256, 255));
    EXPECT_TRUE(glycin.file_read_whole());
}

TEST(GlycinLoader, BadFilesAreGlycinsErrorsWithTheDecodersWords)
{
    const std::string loading = "org.gnome.glycin.Error.LoadingError";
    const std::string trailing(1 << 20, '\x55');  // read to the end all the same
    struct bad {
        std::string file;
        bool at_init;  // refused by Init, or by Frame
        std::string name, message;
    } cases[] = {
        {"", true, loading, "not a brush file (bad magic number 1)"},
        {"\x02" + trailing, true, loading, "not a brush file (bad magic number 1)"},
        {std::string("\x01\x05", 2) + trailing, true, loading, "not a brush file (bad magic number 2)"},
        {std::string("\x01\x00\x00", 3), true, loading, "truncated header: input ends inside the width or height"},
        {fixture::brush(0, 5, trailing), true, loading,
         "the brush image is 0 x 5 pixels: there is nothing to show"},
        {fixture::brush(7, 0, ""), true, loading, "the brush image is 7 x 0 pixels: there is nothing to show"},
        {fixture::brush(16385, 16384, trailing), false, "org.gnome.glycin.Error.OutOfMemory",
         "a 16385 x 16384 brush image is too large to show at 16385 x 16384: this loader makes pictures of at "
         "most 16384 x 16384 pixels (or as many in another shape)"},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.message);
        loader glycin;
        GError* error = nullptr;
        GVariant* info = glycin.init(c.file, &error);
        if (!c.at_init) {
            ASSERT_TRUE(info) << error->message;
            g_variant_unref(info);
            frame_result frame;
            EXPECT_FALSE(glycin.frame(0, 0, &frame, &error));
        } else {
            EXPECT_FALSE(info);
        }
        const remote_error got = take(error);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.message, c.message);
        EXPECT_TRUE(glycin.file_read_whole());
    }
}

TEST(GlycinLoader, RequestsOutOfTurnAreRefusedAndServingGoesOn)
{
    loader glycin;
    GError* error = nullptr;
    frame_result frame;
    EXPECT_FALSE(glycin.frame(0, 0, &frame, &error)) << "a frame before Init";
    const remote_error early = take(error);
    EXPECT_EQ(early.name, "org.gnome.glycin.Error.LoadingError");
    EXPECT_EQ(early.message, "no brush image to make a frame of: Init has not succeeded");
    error = nullptr;

    EXPECT_FALSE(glycin.call("Init", g_variant_new("(s)", "no descriptor"), "((uua{sv}))", nullptr, nullptr, &error));
    EXPECT_EQ(take(error).name, "org.freedesktop.DBus.Error.InvalidArgs");
    error = nullptr;
    EXPECT_FALSE(glycin.call("Introspect", nullptr, "(s)", nullptr, nullptr, &error));
    EXPECT_EQ(take(error).name, "org.freedesktop.DBus.Error.UnknownMethod");
    error = nullptr;

    const fixture::Picture picture = fixture::random_picture(20, 10, rng);
    GVariant* info = glycin.init(picture.brush(), &error);
    ASSERT_TRUE(info) << error->message;
    g_variant_unref(info);
    ASSERT_TRUE(glycin.frame(0, 0, &frame, &error)) << error->message;
    EXPECT_EQ(frame.pixels, full_size(picture));
    EXPECT_FALSE(glycin.frame(0, 0, &frame, &error)) << "a second frame of a still picture";
    const remote_error again = take(error);
    EXPECT_EQ(again.name, "org.gnome.glycin.Error.LoadingError");
    EXPECT_EQ(again.message, "a brush file holds one picture, and it has been sent already");
    EXPECT_TRUE(glycin.file_read_whole());
}

TEST(GlycinLoader, ReadsTheFileToTheEndWhenNoFrameIsAsked)
{
    loader glycin;
    GError* error = nullptr;
    GVariant* info = glycin.init(fixture::brush(64, 64, std::string(4 << 20, '\0')), &error);
    ASSERT_TRUE(info) << error->message;
    g_variant_unref(info);
    EXPECT_EQ(glycin.close_and_wait(), 0);
    EXPECT_TRUE(glycin.file_read_whole());
}

}  // namespace
