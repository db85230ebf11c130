// The system-dependent half of the library; see platform.h.
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <malloc.h>  // _aligned_malloc, _aligned_free
#include <process.h>
#include <stdlib.h>  // _fmode, _set_fmode
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <cerrno>


void platform_binary_streams()
{
#if defined(_WIN32)
    // In text mode the C library would turn every 0x0A written into 0x0D
    // 0x0A, fold 0x0D 0x0A read into 0x0A and stop reading at 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#if defined(_MSC_VER)
    _set_fmode(_O_BINARY);
#else
    _fmode = _O_BINARY;  // MinGW's msvcrt has no _set_fmode
#endif
#endif
}

void* platform_allocate_aligned(std::size_t size, std::size_t alignment)
{
#if defined(_WIN32)
    return _aligned_malloc(size, alignment);
#else
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
#endif
}

void platform_free_aligned(void* block)
{
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

std::size_t platform_read(void* buffer, std::size_t size, FILE* stream)
{
#if defined(__GLIBC__)
    return fread_unlocked(buffer, 1, size, stream);
#else
    return std::fread(buffer, 1, size, stream);
#endif
}

std::size_t platform_write(const void* buffer, std::size_t size, FILE* stream)
{
#if defined(__GLIBC__)
    return fwrite_unlocked(buffer, 1, size, stream);
#else
    return std::fwrite(buffer, 1, size, stream);
#endif
}

std::string_view platform_short_name(const char* path)
{
#if defined(_WIN32)
    const char* separators = "/\\";
#else
    const char* separators = "/";
#endif
    std::string_view name = path;
    const std::size_t cut = name.find_last_of(separators);
    if (cut != std::string_view::npos)
        name.remove_prefix(cut + 1);
#if defined(_WIN32)
    if (name.size() > 4) {
        const std::string_view suffix = name.substr(name.size() - 4);
        bool exe = suffix[0] == '.';
        for (std::size_t i = 1; i < 4; ++i)
            exe = exe && (suffix[i] | 0x20) == ".exe"[i];
        if (exe)
            name.remove_suffix(4);
    }
#endif
    return name;
}

bool platform_is_directory(const char* path)
{
#if defined(_WIN32)
    // The C library finds no file at all for a folder named with a trailing
    // separator (dir\ or dir/) unless it is a drive's root (C:\ or \ alone),
    // so the separators go before asking.
    std::string_view name = path;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\') && name[name.size() - 2] != ':')
        name.remove_suffix(1);
    const std::string trimmed(name);
    struct _stat64 info;
    return _stat64(trimmed.c_str(), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR;
#else
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

void platform_give_back_unread(FILE* in)
{
#if defined(_WIN32)
    const __int64 consumed = _ftelli64(in);
    if (consumed < 0)
        return;
    _lseeki64(_fileno(in), consumed, SEEK_SET);
#else
    const off_t consumed = ftello(in);
    if (consumed < 0)
        return;  // not seekable
    // Where the C library follows POSIX, this already moves the offset back
    // and empties the buffer, so that closing the stream moves it no
    // further; elsewhere it does nothing for an input, and the seek below
    // does the work.
    std::fflush(in);
    lseek(fileno(in), consumed, SEEK_SET);
#endif
}

void platform_close_descriptor(FILE* stream)
{
#if defined(_WIN32)
    _close(_fileno(stream));
#else
    close(fileno(stream));
#endif
}

void platform_enlarge_pipe([[maybe_unused]] FILE* out, [[maybe_unused]] std::size_t bytes)
{
#if defined(F_SETPIPE_SZ)
    // Asking for the size is the test: it fails on anything but a pipe.
    const int fd = fileno(out);
    if (fd < 0)
        return;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < static_cast<int>(bytes))
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#endif
}

bool platform_own_console()
{
#if defined(_WIN32)
    // A console shared with a command prompt lists the prompt too.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1)
        return false;
    const DWORD output = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
    return output != FILE_TYPE_PIPE && output != FILE_TYPE_DISK;
#else
    return false;
#endif
}

std::size_t platform_name_start(std::string_view path)
{
#if defined(_WIN32)
    const char* separators = "/\\:";
#else
    const char* separators = "/";
#endif
    const std::size_t cut = path.find_last_of(separators);
    return cut == std::string_view::npos ? 0 : cut + 1;
}

bool platform_exists(const char* path)
{
#if defined(_WIN32)
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat info;
    return lstat(path, &info) == 0;
#endif
}

bool platform_is_terminal(FILE* stream)
{
#if defined(_WIN32)
    // _isatty says yes to any character device, NUL among them: only a
    // console has a console mode.
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
#else
    const int fd = fileno(stream);
    return fd >= 0 && isatty(fd) == 1;
#endif
}

#if !defined(__EMSCRIPTEN__)
std::string platform_temporary_name(const std::string& folder, long attempt)
{
    return folder + ".brushconv-" + std::to_string(platform_process_id()) + "-" + std::to_string(attempt) + ".tmp";
}
#endif

#if defined(_WIN32)
namespace {

void (*console_stop)() = nullptr;

BOOL WINAPI on_console_event(DWORD)
{
    if (console_stop)
        console_stop();
    return FALSE;
}

}  // namespace

// A program started without a console or streams gets handles that fail
// as closed ones would; none is taken by a file the program opens.
void platform_standard_descriptors() {}

int platform_output_to(int fd)
{
    std::fflush(stdout);
    return _dup2(fd, 1) == 0 ? 0 : errno;
}

void platform_on_console_stop(void (*stop)())
{
    console_stop = stop;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int platform_open_input(const char* name, bool regular_only, int* fd)
{
    if (platform_is_directory(name))
        return EISDIR;
    const int opened = _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (opened < 0)
        return errno;
    struct _stat64 info;
    if (regular_only && (_fstat64(opened, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG)) {
        _close(opened);
        return platform_not_regular;
    }
    *fd = opened;
    return 0;
}

FILE* platform_input_stream(int fd) { return _fdopen(fd, "rb"); }

int platform_create_unnamed(const char*, const char*, int*) { return EOPNOTSUPP; }

int platform_create_named(const char* path, const char*, int* fd)
{
    const int opened = _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (opened < 0)
        return errno;
    *fd = opened;
    return 0;
}

int platform_name_unnamed(int, const char*) { return EOPNOTSUPP; }

int platform_move(const char* from, const char* to, bool replace)
{
    // Without MOVEFILE_REPLACE_EXISTING a name taken is never replaced.
    if (MoveFileExA(from, to, (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH))
        return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return EEXIST;
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES : EIO;
}

void platform_remove(const char* path) { DeleteFileA(path); }

long platform_read_at(int fd, void* buffer, std::size_t size, long long offset)
{
    const __int64 was = _telli64(fd);
    if (was < 0 || _lseeki64(fd, offset, SEEK_SET) < 0)
        return -1;
    const int got = _read(fd, buffer, static_cast<unsigned>(size));
    _lseeki64(fd, was, SEEK_SET);
    return got;
}

long long platform_file_length(int fd)
{
    struct _stat64 info;
    return _fstat64(fd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

void platform_close(int fd) { _close(fd); }

long platform_process_id() { return static_cast<long>(_getpid()); }

long platform_descriptor_limit() { return 0; }

#elif defined(__EMSCRIPTEN__)
// No processes to fork, and the web page writes no files of its own.
void platform_standard_descriptors() {}

#else
namespace {

// The file a replaced output was, as far as the process may make the new
// one so: its owner and group, then its permission bits. Where the group
// cannot be kept, its bits are not given to ours.
void take_over_attributes(int fd, const struct stat& old)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0)
            [[maybe_unused]] const int ignored = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        fstat(fd, &now);
    }
    mode_t mode = old.st_mode & 0777;
    if (now.st_gid != old.st_gid)
        mode &= ~static_cast<mode_t>(070);
    fchmod(fd, mode);
}

}  // namespace

void platform_end_with_parent([[maybe_unused]] long parent)
{
#if defined(__linux__)
    // A parent gone is a run nobody will finish: the child goes too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(parent))
        _exit(1);
#endif
}

void platform_end_on_signal(int signal_number)
{
    // A core, if one is wanted, was a child's to dump.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

namespace {

// What a new file replacing path starts as: private when path is a regular
// file, whose attributes *old then holds.
mode_t first_mode(const char* replaced, struct stat* old, bool* replacing)
{
    *replacing = replaced && stat(replaced, old) == 0 && S_ISREG(old->st_mode);
    return *replacing ? 0600 : 0666;
}

// A path's folder, held open for as long as the object lives, and the name
// in it: a call made there takes the name alone, so that a file beside one
// whose path is as long as the system takes can be made, named and removed
// whatever the length of its own name.
class in_folder {
public:
    explicit in_folder(const char* path)
    {
        const std::string_view whole = path;
        const std::size_t start = platform_name_start(whole);
        name_ = std::string(whole.substr(start));
        if (start == 0)
            return;
#if defined(O_PATH)
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        fd_ = open(std::string(whole.substr(0, start)).c_str(), flags);
        if (fd_ < 0)
            cause_ = errno;
    }
    ~in_folder()
    {
        if (fd_ != AT_FDCWD && fd_ >= 0)
            close(fd_);
    }
    in_folder(const in_folder&) = delete;
    in_folder& operator=(const in_folder&) = delete;

    int fd() const { return fd_; }
    const char* name() const { return name_.c_str(); }
    // The system's error number when the folder cannot be opened, else 0.
    int cause() const { return cause_; }

private:
    int fd_ = AT_FDCWD;
    int cause_ = 0;
    std::string name_;
};

}  // namespace

int platform_create_unnamed([[maybe_unused]] const char* folder, [[maybe_unused]] const char* replaced,
                            [[maybe_unused]] int* fd)
{
#if defined(O_TMPFILE) && defined(__linux__)
    // Naming it later goes through /proc.
    static const bool named_later = access("/proc/self/fd", X_OK) == 0;
    if (!named_later)
        return EOPNOTSUPP;
    struct stat old {};
    bool replacing = false;
    const mode_t mode = first_mode(replaced, &old, &replacing);
    const int opened = open(folder[0] ? folder : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (opened < 0) {
        // A file system or kernel without unnamed files says so in one of
        // these; a folder that is missing or cannot be written in, in others.
        return errno == EISDIR || errno == EINVAL ? EOPNOTSUPP : errno;
    }
    if (replacing)
        take_over_attributes(opened, old);
    *fd = opened;
    return 0;
#else
    return EOPNOTSUPP;
#endif
}

int platform_create_named(const char* path, const char* replaced, int* fd)
{
    struct stat old {};
    bool replacing = false;
    const mode_t mode = first_mode(replaced, &old, &replacing);
    const in_folder at(path);
    if (at.cause() != 0)
        return at.cause();
    const int opened = openat(at.fd(), at.name(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (opened < 0)
        return errno;
    if (replacing)
        take_over_attributes(opened, old);
    *fd = opened;
    return 0;
}

int platform_name_unnamed(int fd, const char* path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const in_folder at(path);
    if (at.cause() != 0)
        return at.cause();
    return linkat(AT_FDCWD, self.c_str(), at.fd(), at.name(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int platform_move(const char* from, const char* to, bool replace)
{
    // Both in one folder, as a pending file is beside its target.
    const in_folder source(from);
    const in_folder target(to);
    if (source.cause() != 0 || target.cause() != 0)
        return source.cause() != 0 ? source.cause() : target.cause();
    if (replace)
        return renameat(source.fd(), source.name(), target.fd(), target.name()) == 0 ? 0 : errno;
#if defined(__linux__) && defined(SYS_renameat2)
    // One step that never replaces; not every file system has it.
    if (syscall(SYS_renameat2, source.fd(), source.name(), target.fd(), target.name(), 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
#endif
    // A link fails where anything is there; then the old name goes.
    if (linkat(source.fd(), source.name(), target.fd(), target.name(), 0) == 0) {
        unlinkat(source.fd(), source.name(), 0);
        return 0;
    }
    if (errno == EEXIST || (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV))
        return errno;
    // A file system without links: looked at, then taken, which leaves a
    // moment in which a file that appears is replaced.
    struct stat there;
    if (fstatat(target.fd(), target.name(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return renameat(source.fd(), source.name(), target.fd(), target.name()) == 0 ? 0 : errno;
}

void platform_remove(const char* path)
{
    const in_folder at(path);
    if (at.cause() == 0)
        unlinkat(at.fd(), at.name(), 0);
}

long platform_read_at(int fd, void* buffer, std::size_t size, long long offset)
{
    return static_cast<long>(pread(fd, buffer, size, static_cast<off_t>(offset)));
}

long long platform_file_length(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

void platform_close(int fd) { close(fd); }

long platform_process_id() { return static_cast<long>(getpid()); }

long platform_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<long>(limit.rlim_cur);
}


void platform_standard_descriptors()
{
    // Each the wrong way round, so that it fails as a closed one would:
    // reading descriptor 0, or writing 1 or 2, gives "Bad file descriptor".
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (opened >= 0 && opened != fd)
                close(opened);
        }
}

// Where the action is the system's choice (SIGIO ignored on the BSDs), only
// the systems that end the process on it list it.
sigset_t platform_ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                              SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS})
        sigaddset(&set, signal_number);
#if defined(__linux__)
    for (int signal_number : {SIGSTKFLT, SIGIO, SIGPWR})
        sigaddset(&set, signal_number);
#endif
#if defined(SIGEMT)
    sigaddset(&set, SIGEMT);
#endif
#if defined(SIGRTMIN)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&set, signal_number);
#endif
    return set;
}

#endif

#if !defined(_WIN32)
int platform_open_input(const char* name, bool regular_only, int* fd)
{
    int opened = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        return errno;
    struct stat info;
    int cause = fstat(opened, &info) != 0 ? errno : 0;
    if (cause == 0 && S_ISDIR(info.st_mode))
        cause = EISDIR;
    else if (cause == 0 && !S_ISREG(info.st_mode) && regular_only)
        cause = platform_not_regular;
    else if (cause == 0 && S_ISFIFO(info.st_mode)) {
        // Named on purpose: its writer is waited for, as a blocking open
        // waits, but on this descriptor, so that what a writer that came
        // and went has left is read all the same. Linux reports neither
        // data nor an end until a writer has come; elsewhere a pipe with no
        // writer yet may read as empty.
        pollfd wanted{opened, POLLIN, 0};
        while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {
        }
    }
    // Blocking again: none of the other flags F_SETFL sets was asked for.
    if (cause == 0 && fcntl(opened, F_SETFL, 0) != 0)
        cause = errno;
    if (cause != 0) {
        close(opened);
        return cause;
    }
    *fd = opened;
    return 0;
}

FILE* platform_input_stream(int fd) { return fdopen(fd, "rb"); }
#endif
