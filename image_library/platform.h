// The library's one seam to the system. Everything here that is not standard
// C++ or POSIX is chosen per system in platform.cpp, each with a plain
// fallback; the rest of the code calls only these and the standard library.
#ifndef IMAGE_LIBRARY_PLATFORM_H
#define IMAGE_LIBRARY_PLATFORM_H

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The x86 vector forms of packing and unpacking are built where the compiler
// is known to offer per-function targets and run-time processor checks: GCC
// and Clang on x86-64. Every other compiler and processor (MSVC, ARM,
// big-endian machines) builds the portable forms only.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define PM_X86_VECTORS 1
#endif

#if defined(PM_X86_VECTORS)
// Which vector extensions beyond SSE2 (which every x86-64 has) the processor
// runs and the system saves the registers of. Asked of the processor on the
// first call, which costs a few CPUID instructions: under a hypervisor each
// one leaves the virtual machine (about 7 microseconds apiece on the machine
// the benchmark figures in CONTRIBUTING.md come from).
struct platform_vectors {
    bool avx2;
    bool avx512bw;
};
platform_vectors platform_x86_vectors();

// Pixels an image moves through the SSE2 forms before they ask for the
// wider ones: a small image is done before asking would pay off.
constexpr long platform_pixels_before_asking = 1L << 19;
#endif

// Room for size bytes (at least 1) starting on a multiple of alignment (a
// power of two, at least the size of a pointer), or null when memory runs
// out. Released only by platform_free_aligned.
void* platform_allocate_aligned(std::size_t size, std::size_t alignment);
void platform_free_aligned(void* block);

// Where the C library tells text streams from binary ones (Windows), puts
// standard input, output and error in binary mode and makes binary the
// default for every file opened later. Elsewhere there is nothing to do.
void platform_binary_streams();

// fread and fwrite of bytes, without the per-call stream lock where the C
// library offers that; a single-threaded program needs no lock.
std::size_t platform_read(void* buffer, std::size_t size, FILE* stream);
std::size_t platform_write(const void* buffer, std::size_t size, FILE* stream);

// The short name of a program started as path: what follows the last
// directory separator ("/", and on Windows also "\"), without Windows's
// ".exe". Empty when nothing is left.
std::string_view platform_short_name(const char* path);

// Whether path names a directory, asked before opening it: some systems
// refuse to open a directory with a misleading reason, others open it and
// fail only on the first read.
bool platform_is_directory(const char* path);

// For a seekable input, sets the file offset to the stream's position, just
// after the last byte the program consumed, so that whatever follows in the
// file is left for the next reader. Stream buffering reads ahead; a pipe or
// terminal cannot take bytes back, and is left as it is. Call it before
// closing the stream.
void platform_give_back_unread(FILE* in);

// Closes the descriptor under the stream and nothing else: the stream and
// its buffer stay, unused, until the process ends. A confined process
// closes its input so, since closing the stream would free memory.
void platform_close_descriptor(FILE* stream);

// When out is a pipe and the system lets a process enlarge one, gives it
// room for bytes bytes, so that a large write goes across in one piece.
// Elsewhere, or when refused, nothing changes.
void platform_enlarge_pipe(FILE* out, std::size_t bytes);

// Whether the program has a console of its own, as when Windows Explorer
// starts it (double-clicked, or with files dropped on it): its window
// closes, and what it said goes, when it ends. Not when its standard output
// goes to a pipe or a file, as from a program that starts it with a console
// of its own and reads what it writes. Never elsewhere.
bool platform_own_console();

// Where the file's own name begins in path: just after the last directory
// separator ("/", and on Windows also "\" and a drive's ":"), or 0.
std::size_t platform_name_start(std::string_view path);

// Whether anything (a file, a folder) exists at path.
bool platform_exists(const char* path);

// Whether stream is a terminal (a console on Windows).
bool platform_is_terminal(FILE* stream);

// Where descriptors 0 to 2 can be closed when the program starts (POSIX),
// opens the null device on each one that is, the wrong way round (0 for
// writing, 1 and 2 for reading), so that no file the program opens later
// takes the place of a standard stream, and each fails as a closed one
// would. Call it before anything opens a file.
void platform_standard_descriptors();

// Gives up, for the rest of the process, every right a conversion no longer
// needs once its input is open: from here on it may read and seek in, write
// standard output and standard error, close them and exit, and nothing else.
// It may not count on allocating, mapping or freeing memory (on Linux the
// calling thread can do none of them), so everything a run needs must exist
// before. Anything else ends the process (or, where the system can only
// refuse a call, fails that call). On Linux, threads the process did not
// start itself (a preloaded allocator's) keep what a thread needs to wait
// and to manage anonymous memory that is never executable: no descriptor
// can be mapped. Call it from the thread that converts, after the input is
// open and before its first byte is read.
//
// Returns what failed when the system offers confinement and installing it
// failed, and the system's error number for it (0 when there is none); the
// run then goes on as it was. Where the build or the system offers no
// confinement at all, cause is null, as it is once confined.
struct platform_confinement {
    const char* cause;
    int error;
};
platform_confinement platform_confine(FILE* in);

// A folder's tree, walked depth first and streamed: one open folder per
// level, never a list of the whole tree. visit is called with
// walk_file for every regular file and every symbolic link to one, with its
// path (folder, a separator, then its path below folder); with
// walk_folder_done when a folder's entries are all visited; and with
// walk_failed and the system's error number for a folder that cannot be
// read. Symbolic links to folders, devices, pipes and sockets are passed
// over; a link to nothing is visited as a file. Where a folder holds entries is the order the system lists them.
// Stops early, returning false, as soon as visit returns false.
enum class platform_walk_event { file, folder_done, failed };
bool platform_walk(const std::string& folder,
                   const std::function<bool(platform_walk_event event, const std::string& path, int error)>& visit);

// Whether path leads nowhere: a link to nothing, or to what cannot be
// looked at. platform_walk visits such a link as a file, so that opening it
// fails with the cause, in its own line, rather than it being passed over.
bool platform_points_nowhere(const std::string& path);

// Calls name with the name of every entry of folder, not going below it.
// Returns 0, or the system's error number when the folder cannot be read.
int platform_folder_names(const std::string& folder, const std::function<void(const char* name)>& name);

// Whether path names a regular file, or a symbolic link to one.
bool platform_is_file(const char* path);

// Opens the file name for reading, as an input: never waiting in the open
// for a pipe's writer, never taking a terminal as the controlling one, and
// blocking again for the reads. A folder is refused with EISDIR. With
// regular_only (a file a walk found, which may have been swapped since),
// anything but a regular file, by the opened descriptor, is refused with
// platform_not_regular; otherwise a named pipe's writer is waited for, as a
// blocking open waits. Returns 0 with *fd set, or the system's error number.
constexpr int platform_not_regular = -1;
int platform_open_input(const char* name, bool regular_only, int* fd);

// The stream for reading descriptor fd, or null with errno set.
FILE* platform_input_stream(int fd);

// A new file to write an image in, which takes replaced's place once whole.
// Where replaced is a regular file, the new one is private from the start
// and then takes what it can of replaced's owner, group and permissions, so
// that a private image is never readable by others on being made again.
//
// platform_create_unnamed makes it in folder with no name at all, where the
// system can (Linux, with /proc): a process killed before naming it leaves
// nothing. Elsewhere it fails with EOPNOTSUPP, and platform_create_named
// makes it under path, which must not exist. Each returns 0 with *fd set,
// or the system's error number.
int platform_create_unnamed(const char* folder, const char* replaced, int* fd);
int platform_create_named(const char* path, const char* replaced, int* fd);

// Gives the unnamed file open on fd the name path, which must not exist:
// EEXIST when something is there. Returns 0 or the system's error number.
int platform_name_unnamed(int fd, const char* path);

// Moves the file from to the name to. With replace, a file there is
// replaced in one step; without, whatever is there is kept and never
// replaced, even when it appeared a moment before: EEXIST, and from stays.
// Returns 0 or the system's error number.
int platform_move(const char* from, const char* to, bool replace);

// Reads up to size bytes at offset of the file open on fd, leaving its
// position; returns the bytes read, or -1. And the file's length, or -1.
long platform_read_at(int fd, void* buffer, std::size_t size, long long offset);
long long platform_file_length(int fd);

// This process's id.
long platform_process_id();

// The name of a file being written in folder (empty, or ending in a
// separator) before it takes its own: hidden where a leading dot hides,
// telling whoever finds one after a kill -9 whose it is, and different
// for each attempt.
std::string platform_temporary_name(const std::string& folder, long attempt);

// Closes the descriptor fd.
void platform_close(int fd);

// Removes the file path, as far as it can.
void platform_remove(const char* path);

// How many descriptors the process may hold at once; 0 when unbounded or
// unknown.
long platform_descriptor_limit();

// How many processors this process may run on (at least 1).
int platform_processors();

// Makes the folder path and any folder above it that is missing. Returns 0
// or the system's error number.
int platform_make_folders(const std::string& path);

#if defined(_WIN32)
// Makes fd the process's standard output (descriptor 1), what the C library
// holds for the old one written first. Returns 0 or the system's error
// number.
int platform_output_to(int fd);

// Calls stop when a console's Ctrl+C or Ctrl+Break, or its window closing,
// is about to end the process, on the thread the system starts for it.
void platform_on_console_stop(void (*stop)());

// Starts this program again, as a batch's worker, with the arguments args
// (argv[1] on), its standard error the write end of a new pipe whose read
// end goes to *messages. Returns the process, to be waited for with
// platform_wait_any, or null with errno set.
void* platform_start_self(const std::vector<std::string>& args, int* messages);

// Waits for the first of count processes to end, and closes it: returns its
// index, with its exit status in *status; -1 when waiting fails.
int platform_wait_any(void* const* processes, int count, int* status);
#endif

#if !defined(_WIN32)
// Closes every descriptor from first up, so that a worker keeps only the
// descriptors it was given.
void platform_close_from(int first);

// Sleeps until one of the descriptors fds has something to read or has
// ended, a signal comes that mask lets in (mask is the signal mask while
// waiting, as sigsuspend takes it), or milliseconds pass. Without a limit
// (-1) fds must be empty where the system has no ppoll.
void platform_wait_for_input(const std::vector<int>& fds, int milliseconds, const sigset_t* mask);

// In a child just forked: ends it with its parent, whose process id parent
// is (taken before the fork), where the system can (Linux); and at once if
// the parent is already gone.
void platform_end_with_parent(long parent);

// Ends the process on signal_number, with its default action and no core
// (one, if wanted, was a worker's to dump), as a run that caught it ends
// once its temporary files are gone.
[[noreturn]] void platform_end_on_signal(int signal_number);


// Every signal whose default action ends the process and that a handler
// can catch: a run that leaves temporary files behind it takes each of them
// to remove them first.
sigset_t platform_ending_signals();

// The filter a process forked to convert installs, for the input
// descriptor input: the converting thread's alone, since such a process has
// one thread. A batch builds it once, before any worker starts: installing
// a ready program costs far less than building one for every file. Returns
// what platform_confine would say went wrong; where the system has no such
// filter, nothing is built and the process confines itself with
// platform_confine.
platform_confinement platform_prepare_confinement(int input);

// In a forked process of one thread, its input open on the descriptor the
// filter was prepared for: installs the prepared filter, or confines as
// platform_confine does where none was prepared.
platform_confinement platform_confine_prepared(FILE* in);
#endif

#if defined(__linux__)
// The two seccomp filters platform_confine installs: one on every thread of
// the process, and one on the converting thread alone that stacks on it.
enum class platform_filter { every_thread, converting_thread };

// One of the filters platform_confine installs for a process reading the
// descriptor input, as the kernel runs it, killing with the kernel's action
// kill (SECCOMP_RET_KILL_PROCESS or _THREAD): written to program, which has
// room for room bytes. Returns its length in bytes, or 0 when it does not
// fit there or in a filter. Only where the build has the filter.
std::size_t platform_filter_program(platform_filter which, int input, unsigned kill, void* program,
                                    std::size_t room);
#endif

#endif
