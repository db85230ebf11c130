// Start-up, fatal reports, streams and row buffers.
#include "pbm.h"
#include "options.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <stdio_ext.h>
#include <sys/stat.h>

bool pm_plain_output = false;

__attribute__((weak)) extern const pm_program_info pm_program = {
    "[file]",
    "",
    "unknown",
};

namespace {

// Until pbm_init names the program, reports use the name it was started by.
const char* program_name = program_invocation_short_name;

// Stream buffers much larger than the default cut the number of system
// calls on big images. Standard input and output use these; a named input
// file gets one of its own, released when the stream is closed.
constexpr size_t stream_buffer_size = 1 << 17;
char stdin_buffer[stream_buffer_size];
char stdout_buffer[stream_buffer_size];

struct opened_stream {
    FILE* stream;
    char* buffer;
};
opened_stream opened[8];

// Rows still allocated. They are released at exit, so that a program that
// keeps its row to the end (and every fatal report) leaves nothing behind.
struct row_header {
    row_header* next;
    row_header* prev;
    alignas(std::max_align_t) unsigned char data[1];
};
row_header* rows_in_use = nullptr;

void release_rows()
{
    while (rows_in_use) {
        row_header* next = rows_in_use->next;
        std::free(rows_in_use);
        rows_in_use = next;
    }
}

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// What --help and --version print goes to standard output; a failure to
// write it is an error like any other.
[[noreturn]] void finish_report()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        pm_error("write error: %s", std::strerror(errno));
    std::exit(0);
}

[[noreturn]] void print_help()
{
    std::printf("usage: %s [options] %s\n\n", program_name, pm_program.synopsis);
    std::fputs(pm_program.description, stdout);
    std::fputs("\n"
               "Options:\n"
               "  --plain    write the plain (text) PBM variant instead of the raw one\n"
               "  --help     print this help and exit\n"
               "  --version  print the version and exit\n"
               "  --         end the options: what follows is a file name even if it\n"
               "             begins with -\n",
               stdout);
    finish_report();
}

[[noreturn]] void print_version()
{
    std::printf("%s %s\n", program_name, pm_program.version);
    finish_report();
}

}  // namespace

void pbm_init(int* argcP, char* argv[])
{
    if (*argcP > 0 && argv[0] && argv[0][0])
        program_name = base_name(argv[0]);

    std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

    // Take the library's options out of the vector, wherever they stand
    // before "--", and leave the program the rest in order. A lone "-" is an
    // argument: it names standard input.
    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < *argcP; ++i) {
        const char* arg = argv[i];
        if (!options_ended && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                options_ended = true;
            } else if (std::strcmp(arg, "--plain") == 0) {
                pm_plain_output = true;
            } else if (std::strcmp(arg, "--help") == 0) {
                print_help();
            } else if (std::strcmp(arg, "--version") == 0) {
                print_version();
            } else {
                std::fprintf(stderr, "%s: unknown option '%s'\n", program_name, arg);
                pm_usage(pm_program.synopsis);
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    if (*argcP > 0) {
        argv[kept] = nullptr;
        *argcP = kept;
    }
}

void pm_usage(const char* synopsis)
{
    std::fprintf(stderr, "usage: %s %s\n", program_name, synopsis);
    std::exit(1);
}

void pm_error(const char* format, ...)
{
    std::fprintf(stderr, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

FILE* pm_openr(const char* name)
{
    if (std::strcmp(name, "-") == 0)
        return stdin;

    FILE* stream = std::fopen(name, "rb");
    if (!stream)
        pm_error("%s: %s", name, std::strerror(errno));

    // Opening a directory for reading succeeds; reading it does not. Say so
    // now rather than let the first read look like an empty file.
    struct stat info;
    if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode))
        pm_error("%s: %s", name, std::strerror(EISDIR));

    for (opened_stream& slot : opened) {
        if (slot.stream)
            continue;
        slot.buffer = static_cast<char*>(std::malloc(stream_buffer_size));
        if (slot.buffer) {
            slot.stream = stream;
            std::setvbuf(stream, slot.buffer, _IOFBF, stream_buffer_size);
        }
        break;
    }
    return stream;
}

void pm_close(FILE* stream)
{
    const bool output = __fwritable(stream) != 0;
    if (output && std::fflush(stream) != 0)
        pm_error("write error: %s", std::strerror(errno));
    if (std::ferror(stream)) {
        // errno still holds the cause: a failing stream fails again on every
        // later call, and nothing since has succeeded with a new error.
        const int cause = errno;
        pm_error("%s error%s%s", output ? "write" : "read", cause ? ": " : "",
                 cause ? std::strerror(cause) : "");
    }
    const int closed = std::fclose(stream);
    if (closed != 0 && output)
        pm_error("write error: %s", std::strerror(errno));

    for (opened_stream& slot : opened) {
        if (slot.stream == stream) {
            std::free(slot.buffer);
            slot = opened_stream{};
        }
    }
}

void* pm_allocrow(int cols, int size)
{
    if (cols < 0 || size <= 0)
        pm_error("invalid row size %d x %d", cols, size);
    static bool release_registered = false;
    if (!release_registered) {
        std::atexit(release_rows);
        release_registered = true;
    }

    const size_t bytes = static_cast<size_t>(cols) * static_cast<size_t>(size);
    auto* header = static_cast<row_header*>(
        std::malloc(offsetof(row_header, data) + (bytes ? bytes : 1)));
    if (!header)
        pm_error("out of memory allocating a row of %d pixels", cols);
    header->prev = nullptr;
    header->next = rows_in_use;
    if (rows_in_use)
        rows_in_use->prev = header;
    rows_in_use = header;
    return header->data;
}

void pm_freerow(void* row)
{
    if (!row)
        return;
    auto* header = reinterpret_cast<row_header*>(static_cast<unsigned char*>(row) -
                                                 offsetof(row_header, data));
    if (header->prev)
        header->prev->next = header->next;
    else
        rows_in_use = header->next;
    if (header->next)
        header->next->prev = header->prev;
    std::free(header);
}
