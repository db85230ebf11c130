// Start-up, fatal reports, streams and row buffers.
#include "pbm.h"
#include "internal.h"
#include "platform.h"
#include "shown.h"
#include "writer.h"

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

bool pm_plain_output = false;

namespace {

// Rows start on a boundary of this many bytes (see pm_allocrow).
constexpr std::size_t row_alignment = 64;

// The options pbm_init takes, as the usage line shows them before the
// program's own synopsis.
constexpr const char* library_options = "[--plain] [--png] [-o FILE] [--]";

// Where the image goes: -o FILE, or standard output while null (or "-").
const char* output_name = nullptr;
// Once pm_close has closed standard output.
bool stdout_closed = false;

bool output_is_named() { return output_name && std::strcmp(output_name, "-") != 0; }
// The image is a PNG: --png, or -o NAME.png.
bool png_output = false;

// Started with a console of its own (see platform_own_console): every way
// out waits for Enter, so that what was said can be read. And the name
// chosen for a dropped file's PNG.
bool own_console = false;
std::string dropped_png;

void wait_for_enter()
{
    std::fputs("Press Enter to close this window.\n", stderr);
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }
}

// The row of a confined run, which can no longer ask the system for memory,
// so it exists from the start: room for the widest row a byte per pixel,
// 65535 pixels. pm_allocrow lends it whenever it is free and large enough.
alignas(row_alignment) unsigned char reserved_row[65536];
bool reserved_row_lent = false;

// The name the program was started under, once pbm_init has seen it.
std::string_view started_name;

// How a named output is made and, where no parent does it, finished.
pm_named_output named_output = nullptr;
pm_named_output_finish named_finish = nullptr;

std::string_view program_name() { return started_name.empty() ? std::string_view(pm_program.name) : started_name; }

// Input buffers much larger than the default cut the number of system calls
// on big images: one for standard input, one for a named input file. Output
// needs none, since the PBM writer hands over whole blocks of its own.
constexpr std::size_t input_buffer_size = 1 << 17;
char stdin_buffer[input_buffer_size];
char file_buffer[input_buffer_size];
FILE* file_buffer_owner = nullptr;

// The stream the image is read from: the file pm_openr opened last, or
// standard input until it opens one. Null once closed.
FILE* input = stdin;
// The name that input was opened under, for the reports about what it
// holds; null while the input is standard input, which has no name.
const char* input_name = nullptr;

// Set by pm_confine. From then on the process may count on neither freeing
// nor mapping memory, so pm_close closes an input's descriptor only, and its
// stream and the stream's buffer live until the process ends.
bool confined = false;

// Every way out of the program leaves a seekable input just after the bytes
// it consumed, as closing it does, rather than wherever the stream's
// read-ahead left it: the next reader of a shared file starts there. What
// the C library's exit would do with the stream is not relied on.
[[noreturn]] void leave(int status)
{
    // A named output that is not complete is removed, where no parent
    // does that; a file still open cannot be removed everywhere.
    if (status != 0 && output_is_named()) {
        if (!stdout_closed) {
            stdout_closed = true;
            std::fclose(stdout);
        }
        if (named_finish)
            named_finish(false);
    }
    if (own_console)
        wait_for_enter();
    if (input)
        platform_give_back_unread(input);
    std::exit(status);
}

// Whether the command line holds an option of the program's own, which asks
// for its other mode (see pm_program_info::options).
bool other_mode = false;

// File names and arguments come from the user and may be of any length and
// hold any byte. A report shows one as text (see shown.h): escaped, and cut
// once past pm_shown_most bytes, so that the report keeps its ending and
// never speaks to the terminal.
struct shown_text {
    char text[4 * pm_shown_most + 8];
    int length;  // for %.*s
};

shown_text shown(std::string_view text)
{
    shown_text result;
    result.length = static_cast<int>(pm_shown_into(result.text, sizeof result.text, text, true));
    return result;
}

// A report is put together whole and written in one call, so that on an
// unbuffered standard error it is one write: reports of two processes
// sharing a terminal or a log never interleave inside a line. What the user
// gave is shown cut (see shown()), so a report is cut short only when a
// program's own message is too long for the buffer.
struct report_text {
    char text[8192];
    std::size_t length = 0;

    void add(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        va_list args;
        va_start(args, format);
        add_v(format, args);
        va_end(args);
    }
    void add_v(const char* format, va_list args)
    {
        const int added = std::vsnprintf(text + length, sizeof text - length, format, args);
        if (added > 0)
            length = std::min(sizeof text - 1, length + static_cast<std::size_t>(added));
    }
    // The usage line of the mode the command line asks for (a single run's
    // with the library's own options and synopsis), and where to read more:
    // whoever got the command line wrong is pointed to --help.
    void add_usage(const char* synopsis)
    {
        const shown_text name = shown(program_name());
        if (other_mode)
            add("usage: %.*s %s\n", name.length, name.text, pm_program.other_synopsis);
        else
            add("usage: %.*s %s %s\n", name.length, name.text, library_options, synopsis);
        add("Try '%.*s --help' for more information.\n", name.length, name.text);
    }
    void add_name()
    {
        const shown_text name = shown(program_name());
        add("%.*s: ", name.length, name.text);
    }
    void add_file_name(const char* file)
    {
        const shown_text name = shown(file);
        add("%.*s: ", name.length, name.text);
    }
    // The input file's name, as the open failure shows it, so that in a batch
    // of files the report says which one is at fault.
    void add_input_name()
    {
        if (input && input_name)
            add_file_name(input_name);
    }
    [[noreturn]] void write_and_exit()
    {
        std::fwrite(text, 1, length, stderr);
        leave(1);
    }
};

// What --help and --version print goes to standard output; a failure to
// write it is an error like any other.
[[noreturn]] void finish_report()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        pm_write_error(errno);
    leave(0);
}

[[noreturn]] void print_help()
{
    const int name_length = static_cast<int>(program_name().size());
    std::printf("usage: %.*s %s %s\n", name_length, program_name().data(), library_options, pm_program.synopsis);
    if (pm_program.other_synopsis)
        std::printf("       %.*s %s\n", name_length, program_name().data(), pm_program.other_synopsis);
    std::printf("\n%s\n", pm_program.description);
    std::fputs("Options, before or after the file name but not after --:\n"
               "  -o FILE, -oFILE, --output=FILE\n"
               "              write the image to FILE, a PNG if its name ends in .png, a PBM\n"
               "              if in .pbm; FILE appears only once the image is complete, and a\n"
               "              file already there is kept unless the conversion succeeds;\n"
               "              -o - is standard output\n"
               "  --png       write a PNG image instead of a PBM one\n"
               "  --plain     write the plain (text) PBM variant instead of the raw one\n"
               "  -h, --help  print this help and exit\n"
               "  --version   print the version and exit\n"
               "  --          end the options: an argument after it is a file name even if\n"
               "              it begins with -, except that a lone - still means standard input\n"
               "A binary image (PNG, or PBM without --plain) is not written to a terminal:\n"
               "use -o FILE or a redirect.\n",
               stdout);
    finish_report();
}

[[noreturn]] void print_version()
{
    std::printf("%s %s\n", pm_program.name, pm_program.version);
    finish_report();
}

// The file that cannot be opened is named, and no other: not a file opened
// before it.
[[noreturn]] void fail_as(const char* name, const char* words)
{
    report_text report;
    report.add_name();
    report.add_file_name(name);
    report.add("%s\n", words);
    report.write_and_exit();
}

[[noreturn]] void fail_opening(const char* name, int cause) { fail_as(name, pm_strerror(cause)); }

// The output's folder is the cause (missing, not writable, full): it is
// named, "." for the working folder.
[[noreturn]] void fail_in_folder(const char* name, int cause)
{
    report_text report;
    report.add_name();
    report.add_file_name(name);
    report.add("%s\n", pm_folder_fault(name, cause).c_str());
    report.write_and_exit();
}

// A wrong command line, said in one line about one argument (shown cut),
// then the usage line.
[[noreturn]] void misused(const char* format, const char* argument)
{
    const shown_text shown_argument = shown(argument);
    pm_misused(format, shown_argument.length, shown_argument.text);
}

// The output's format, from the name it was given and --png; anything that
// does not fit together is a usage error.
void settle_format()
{
    if (output_is_named()) {
        const pm_named_format named = pm_format_of_name(output_name);
        if (named == pm_named_format::png) {
            png_output = true;
        } else if (named == pm_named_format::pbm) {
            if (png_output)
                misused("--png asks for a PNG, but '%.*s' names a PBM file", output_name);
        } else {
            misused("cannot tell the image format from the name '%.*s': name the output NAME.png or NAME.pbm",
                    output_name);
        }
    }
    if (png_output && pm_plain_output)
        misused("--plain is a variant of PBM, and a PNG has none%.*s", "");
    if (png_output && !pm_png_built) {
        report_text report;
        report.add_name();
        report.add("PNG output is not built into this brushconv (it was built without zlib)\n");
        report.write_and_exit();
    }
}

// --- the command line ---------------------------------------------------------

// Every option the command line can hold: the library's, then the
// program's. A second name is the same option's other spelling.
struct option_entry {
    const char* name;
    const char* other_name;
    const char* value;  // what its value is, or null for none
    int count;
    const char* given;  // the value given last
};
enum library_option { output_option, plain_option, png_option, help_option, version_option, library_option_count };
option_entry options[32] = {
    {"-o", "--output", "the output's file name", 0, nullptr},
    {"--plain", nullptr, nullptr, 0, nullptr},
    {"--png", nullptr, nullptr, 0, nullptr},
    {"-h", "--help", nullptr, 0, nullptr},
    {"--version", nullptr, nullptr, 0, nullptr},
};
std::size_t option_count = library_option_count;

void add_program_options()
{
    if (option_count > library_option_count || !pm_program.options)
        return;
    for (const pm_option* option = pm_program.options; option->name; ++option) {
        if (option_count == sizeof options / sizeof options[0])
            pm_error("more options than the library has room for");
        options[option_count++] = {option->name, nullptr, option->value, 0, nullptr};
    }
}

option_entry* option_named(std::string_view name)
{
    for (std::size_t i = 0; i < option_count; ++i)
        if (name == options[i].name || (options[i].other_name && name == options[i].other_name))
            return &options[i];
    return nullptr;
}

// How arg gives option: whole ("-o", "--output"), or with its value joined
// ("-oFILE", "--output=FILE"), which only an option with a value has. The
// value joined, or "" for a whole option (*whole set); null when arg is
// another option.
const char* joined_value(const char* arg, const char* name, bool has_value, bool* whole)
{
    const std::size_t length = std::strlen(name);
    *whole = false;
    if (std::strncmp(arg, name, length) != 0)
        return nullptr;
    if (arg[length] == '\0') {
        *whole = true;
        return arg + length;
    }
    if (!has_value)
        return nullptr;
    if (name[1] != '-')
        return arg + length;
    return arg[length] == '=' ? arg + length + 1 : nullptr;
}

// What is wrong with the command line: the first fault found, reported once
// the whole line is read and the mode known.
enum class fault_kind { none, unknown, needs_value, second_output };

// Whether an unknown option asks for folders to be walked, as many
// programs' -r does: the answer names the command that walks them.
bool asks_for_a_walk(std::string_view arg) { return arg == "-r" || arg == "-R" || arg == "--recursive"; }

void read_command_line(int* argcP, char* argv[])
{
    add_program_options();
    // Take the options out of the vector, wherever they stand before "--",
    // and leave the program the rest in order. A lone "-" is an argument:
    // it names standard input.
    fault_kind fault = fault_kind::none;
    const char* fault_arg = nullptr;
    const option_entry* fault_option = nullptr;
    // --help or --version: the first, unless a fault comes before it.
    const option_entry* answer = nullptr;
    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < *argcP; ++i) {
        const char* arg = argv[i];
        if (options_ended || arg[0] != '-' || arg[1] == '\0') {
            argv[kept++] = argv[i];
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        option_entry* option = nullptr;
        const char* value = nullptr;
        bool whole = false;
        for (std::size_t o = 0; o < option_count && !value; ++o)
            for (const char* name : {options[o].name, options[o].other_name})
                if (name && (value = joined_value(arg, name, options[o].value != nullptr, &whole))) {
                    option = &options[o];
                    break;
                }
        const bool first_fault = fault == fault_kind::none && !answer;
        if (!option) {
            if (first_fault) {
                fault = fault_kind::unknown;
                fault_arg = arg;
            }
            continue;
        }
        // Even without its value, the option says which mode was meant.
        if (option >= &options[library_option_count])
            other_mode = true;
        if (option->value && whole)
            value = i + 1 < *argcP ? argv[++i] : nullptr;
        if (option->value && (!value || *value == '\0')) {
            if (first_fault) {
                fault = fault_kind::needs_value;
                fault_arg = arg;
                fault_option = option;
            }
            continue;
        }
        if (option == &options[output_option] && option->count > 0 && first_fault) {
            fault = fault_kind::second_output;
            fault_arg = value;
        }
        ++option->count;
        option->given = value;
        // -h too: it is what many type first, and an argument that
        // begins with - was never a file name.
        if ((option == &options[help_option] || option == &options[version_option]) && first_fault)
            answer = option;
    }
    if (*argcP > 0) {
        argv[kept] = nullptr;
        *argcP = kept;
    }
    if (answer == &options[help_option])
        print_help();
    if (answer == &options[version_option])
        print_version();
    switch (fault) {
    case fault_kind::none:
        break;
    case fault_kind::unknown:
        if (asks_for_a_walk(fault_arg) && !other_mode && pm_program.many_files) {
            const shown_text option = shown(fault_arg);
            pm_misused("unknown option '%.*s'; %s", option.length, option.text, pm_program.many_files);
        }
        misused("unknown option '%.*s'", fault_arg);
    case fault_kind::needs_value: {
        const shown_text option = shown(fault_arg);
        pm_misused("option '%.*s' needs %s", option.length, option.text, fault_option->value);
    }
    case fault_kind::second_output:
        misused("more than one output named: '%.*s' is the second", fault_arg);
    }
    pm_plain_output = options[plain_option].count > 0;
    png_output = options[png_option].count > 0;
    output_name = options[output_option].given;
}

}  // namespace

bool pm_other_mode() { return other_mode; }

int pm_option_count(const char* name)
{
    const option_entry* option = option_named(name);
    return option ? option->count : 0;
}

const char* pm_option_value(const char* name)
{
    const option_entry* option = option_named(name);
    return option ? option->given : nullptr;
}

void pm_misused(const char* format, ...)
{
    report_text report;
    report.add_name();
    va_list args;
    va_start(args, format);
    report.add_v(format, args);
    va_end(args);
    report.add("\n");
    report.add_usage(pm_program.synopsis);
    report.write_and_exit();
}

void pm_option_misused(const char* name)
{
    const option_entry* option = option_named(name);
    pm_misused("option '%s' needs %s", name, option && option->value ? option->value : "a value");
}

namespace {

// Whether the program's command line named no file, so that a single run
// reads standard input.
bool no_file_named = false;

// The writers that have been used, each with how it finishes a stream: one
// a kind, and the library has two.
pm_writer_finish writers[4];
std::size_t writers_known = 0;

}  // namespace

void pm_set_named_output(pm_named_output start, pm_named_output_finish finish)
{
    named_output = start;
    named_finish = finish;
}

void pm_register_writer(pm_writer_finish finish)
{
    for (std::size_t i = 0; i < writers_known; ++i)
        if (writers[i] == finish)
            return;
    if (writers_known == sizeof writers / sizeof writers[0])
        pm_error("more kinds of writer than the library has room for");
    writers[writers_known++] = finish;
}

bool pm_png_output() { return png_output; }

std::string pm_png_name_beside(std::string_view dropped, int attempt)
{
    const std::size_t name_start = platform_name_start(dropped);
    std::size_t stem_end = dropped.rfind('.');
    // A leading dot is the name, not an extension.
    if (stem_end == std::string_view::npos || stem_end <= name_start)
        stem_end = dropped.size();
    std::string name(dropped.substr(0, stem_end));
    if (attempt > 1)
        name += " (" + std::to_string(attempt) + ")";
    return name + ".png";
}

void pbm_init(int* argcP, char* argv[])
{
    platform_standard_descriptors();
    platform_binary_streams();
    if (*argcP > 0 && argv[0])
        started_name = platform_short_name(argv[0]);

    std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    read_command_line(argcP, argv);
    // Started by Explorer: alone, it says what it is; with one file dropped
    // on it, it makes NAME.png beside that file, never over another file.
    // A program that starts it with a console of its own but reads its
    // output gets the command as it always is (see platform_own_console).
    if (platform_own_console()) {
        own_console = true;
        if (*argcP == 1 && !output_name && !png_output && !pm_plain_output && !other_mode) {
            std::fputs("To convert a brush file to a PNG picture, drop it on brushconv.exe: the PNG\n"
                       "appears beside it. In a command prompt: brushconv -o picture.png picture.brush\n\n",
                       stdout);
            print_help();
        }
        if (*argcP == 2 && !output_name && !png_output && !pm_plain_output && !other_mode &&
            std::strcmp(argv[1], "-") != 0 && !platform_is_directory(argv[1])) {
            for (int attempt = 1; dropped_png.empty() || platform_exists(dropped_png.c_str()); ++attempt)
                dropped_png = pm_png_name_beside(argv[1], attempt);
            output_name = dropped_png.c_str();
        }
    }
    settle_format();
    no_file_named = *argcP == 1;
}

void pm_usage(const char* synopsis)
{
    report_text report;
    report.add_name();
    report.add("%s", pm_program.misuse);
    if (pm_program.many_files)
        report.add("; %s", pm_program.many_files);
    report.add("\n");
    report.add_usage(synopsis);
    report.write_and_exit();
}

void pm_error(const char* format, ...)
{
    report_text report;
    report.add_name();
    report.add_input_name();
    va_list args;
    va_start(args, format);
    report.add_v(format, args);
    va_end(args);
    // The newline survives a message cut short.
    report.length = std::min(report.length, sizeof report.text - 2);
    report.add("\n");
    report.write_and_exit();
}

namespace {

FILE* open_input(const char* name, bool regular_only)
{
    if (std::strcmp(name, "-") == 0)
        return stdin;
    int fd = -1;
    if (const int cause = platform_open_input(name, regular_only, &fd)) {
        if (cause == platform_not_regular)
            fail_as(name, pm_not_regular);
        // A folder named where a file should be may mean the other mode.
        if (cause == EISDIR && pm_program.many_files)
            fail_as(name, (std::string(pm_strerror(EISDIR)) + "; " + pm_program.many_files).c_str());
        fail_opening(name, cause);
    }
    FILE* stream = platform_input_stream(fd);
    if (!stream)
        fail_opening(name, errno);
    if (!file_buffer_owner) {
        std::setvbuf(stream, file_buffer, _IOFBF, sizeof file_buffer);
        file_buffer_owner = stream;
    }
    input = stream;
    input_name = name;
    return stream;
}

}  // namespace

FILE* pm_openr(const char* name) { return open_input(name, false); }

FILE* pm_open_found(const char* name) { return open_input(name, true); }

void pm_close(FILE* stream)
{
    if (stream == file_buffer_owner)
        file_buffer_owner = nullptr;

    bool output = stream == stdout;
    for (std::size_t i = 0; i < writers_known; ++i)
        if (writers[i](stream)) {
            output = true;
            break;
        }
    // A read error ends the program with the input still known, so that it
    // is given back on the way out as on any other.
    if (!output && std::ferror(stream)) {
        // errno still holds the cause: the reader stops at the first failed
        // read, and nothing since has failed.
        const int cause = errno;
        pm_error("read error%s%s", cause ? ": " : "", cause ? pm_strerror(cause) : "");
    }
    if (stream == input)
        input = nullptr;

    if (!output) {
        platform_give_back_unread(stream);
        if (confined)
            platform_close_descriptor(stream);
        else
            std::fclose(stream);
        return;
    }
    if (std::fflush(stream) != 0 || std::ferror(stream))
        pm_write_error(errno);
    if (stream == stdout)
        stdout_closed = true;
    if (std::fclose(stream) != 0)
        pm_write_error(errno);
    if (stream == stdout) {
        if (const int cause = named_finish ? named_finish(true) : 0)
            fail_opening(output_name, cause);
        if (!dropped_png.empty()) {
            const shown_text name = shown(dropped_png);
            std::fprintf(stderr, "%.*s: wrote %.*s\n", static_cast<int>(program_name().size()),
                         program_name().data(), name.length, name.text);
        }
        if (own_console)
            wait_for_enter();
    }
}

void pm_write_error(int cause)
{
    pm_writer_failure failure;
    pm_describe_write_error(&failure, cause);
    report_text report;
    report.add_name();
    report.add("%s\n", failure.message);
    report.write_and_exit();
}

namespace {

// Where confinement could not be had, one line says so and the run goes on.
void say_if_unconfined(const platform_confinement& result)
{
    if (!result.cause)
        return;
    report_text report;
    report.add_name();
    report.add("running unconfined: %s", result.cause);
    if (result.error != 0)
        report.add(" (%s)", pm_strerror(result.error));
    report.add("\n");
    std::fwrite(report.text, 1, report.length, stderr);
}

#if !defined(_WIN32)
// A process forked to convert has one thread, whatever its parent had: the
// converting thread's filter, as a batch's worker has it, is the whole of
// what it needs.
platform_confinement confine_one_thread(FILE* in)
{
    const platform_confinement prepared = platform_prepare_confinement(fileno(in));
    return prepared.cause ? prepared : platform_confine_prepared(in);
}
#endif

}  // namespace

void pm_confine(FILE* in)
{
    // With no file named the image would come from the keyboard, where
    // nobody types a binary image: one line, as compressors say it, rather
    // than a silent wait. Asked here, where a single run starts reading,
    // and not in pbm_init, which the batch mode's command line goes through
    // too: a batch never reads standard input, and has its own word for a
    // command line without files.
    if (in == stdin && no_file_named && platform_is_terminal(stdin)) {
        report_text report;
        report.add_name();
        report.add("not reading a brush image from a terminal: name a brush file, or redirect standard input "
                   "from one\n");
        report.write_and_exit();
    }
    bool forked = false;
    if (output_is_named()) {
        // The file's name as a report begins: "NAME: FILE: ".
        report_text prefix;
        prefix.add_name();
        prefix.add_file_name(output_name);
        bool folder_at_fault = false;
        const int cause = named_output ? named_output(output_name, prefix.text, &folder_at_fault, &forked) : ENOSYS;
        if (cause != 0) {
            if (folder_at_fault)
                fail_in_folder(output_name, cause);
            fail_opening(output_name, cause);
        }
    } else if ((png_output || !pm_plain_output) && platform_is_terminal(stdout)) {
        report_text report;
        report.add_name();
        report.add("not writing a binary image to a terminal: redirect standard output to a file, or name one "
                   "with -o FILE (-o picture.png, say)\n");
        report.write_and_exit();
    }

    pm_keep_error_texts();
    confined = true;
#if !defined(_WIN32)
    if (forked) {
        say_if_unconfined(confine_one_thread(in));
        return;
    }
#endif
    say_if_unconfined(platform_confine(in));
}

#if !defined(_WIN32)
void pm_confine_worker(FILE* in)
{
    pm_keep_error_texts();
    confined = true;
    say_if_unconfined(platform_confine_prepared(in));
}
#endif

void* pm_allocrow(int cols, int size)
{
    if (cols < 0 || size <= 0)
        pm_error("invalid row size %d x %d", cols, size);
    const std::size_t count = static_cast<std::size_t>(cols);
    const std::size_t element = static_cast<std::size_t>(size);
    if (!reserved_row_lent && count <= sizeof reserved_row / element) {
        reserved_row_lent = true;
        return reserved_row;
    }
    // The row starts on a cache line. The vector forms move it in blocks of
    // up to 64 bytes, and with malloc's 16-byte alignment alone a wide row's
    // blocks straddle two lines: the same conversion ran a fifth slower
    // whenever an earlier allocation left the row off a line.
    void* row = nullptr;
    if (count <= SIZE_MAX / element)
        row = platform_allocate_aligned(count > 0 ? count * element : 1, row_alignment);
    if (!row)
        pm_error("out of memory allocating a row of %d pixels", cols);
    return row;
}

void pm_freerow(void* row)
{
    if (row == reserved_row)
        reserved_row_lent = false;
    else
        platform_free_aligned(row);
}
