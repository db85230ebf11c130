// Folder trees and workers, for the command's batch mode; see platform.h.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#endif

namespace {

#if defined(_WIN32)
bool is_separator(char c) { return c == '/' || c == '\\'; }
#else
bool is_separator(char c) { return c == '/'; }
#endif

using visitor = std::function<bool(platform_walk_event, const std::string&, int)>;

#if defined(_WIN32)
// Walks depth first: a subfolder is walked whole, its own folder_done included, before the next
// entry of this folder, and folder_done for this folder comes last. A false from visit ends the
// walk at every level, and no folder_done follows it.
bool walk_folder(const std::string& folder, const visitor& visit)
{
    WIN32_FIND_DATAA found;
    HANDLE listing = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Even the root of an empty drive, which lists no "." or "..", counts as a folder read to
        // its end, not as a failure.
        if (error == ERROR_FILE_NOT_FOUND)
            return visit(platform_walk_event::folder_done, folder, 0);
        return visit(platform_walk_event::failed, folder, error == ERROR_ACCESS_DENIED ? EACCES : ENOENT);
    }
    bool going = true;
    do {
        const char* name = found.cFileName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string path = folder + "\\" + name;
        const DWORD attributes = found.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A junction or a link to a folder is not followed.
            if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                going = walk_folder(path, visit);
        } else if (!(attributes & FILE_ATTRIBUTE_DEVICE)) {
            going = visit(platform_walk_event::file, path, 0);
        }
    } while (going && FindNextFileA(listing, &found));
    FindClose(listing);
    return going && visit(platform_walk_event::folder_done, folder, 0);
}
#else
// The same order of events as on Windows: files and whole subfolders as they are listed,
// folder_done last. A folder that cannot be opened gives only failed. One whose reading breaks off
// gives failed and then, if visit returns true, folder_done as well. Each level keeps its listing
// open while its subfolders are walked, so a deep tree holds one descriptor a level.
bool walk_folder(const std::string& folder, const visitor& visit)
{
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return visit(platform_walk_event::failed, folder, errno);
    bool going = true;
    while (going) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end;
        // only a zero set before each call tells the two apart.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (!entry) {
            if (errno != 0)
                going = visit(platform_walk_event::failed, folder, errno);
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Only the root folder ends in a separator here, so "/" gives "/name" and not "//name".
        const std::string path = folder == "/" ? folder + name : folder + "/" + name;
        // Most systems say what an entry is as they list it; asking costs a
        // call per entry only where they do not, and for links.
        unsigned char type = DT_UNKNOWN;
#if defined(_DIRENT_HAVE_D_TYPE) || defined(DT_UNKNOWN)
        type = entry->d_type;
#endif
        if (type == DT_UNKNOWN) {
            struct stat info;
            if (lstat(path.c_str(), &info) != 0)
                continue;  // gone since it was listed
            // DT_FIFO stands for whatever is neither folder, link nor regular file; neither branch
            // below takes it, so such entries are passed over.
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_FIFO;
        }
        // A link to a folder matches neither branch, so links cannot lead the walk in a circle. A
        // link to a regular file is visited as a file, and so is one whose target cannot be
        // reached, which leaves it to the visitor to deal with.
        if (type == DT_DIR)
            going = walk_folder(path, visit);
        else if (type == DT_REG || (type == DT_LNK && (platform_is_file(path.c_str()) || platform_points_nowhere(path))))
            going = visit(platform_walk_event::file, path, 0);
    }
    closedir(listing);
    return going && visit(platform_walk_event::folder_done, folder, 0);
}
#endif

}  // namespace

bool platform_points_nowhere(const std::string& path)
{
#if defined(_WIN32)
    return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
#else
    // stat follows links, so an existing link fails here when its target cannot be reached. Any
    // failure counts, not only a missing target.
    struct stat info;
    return stat(path.c_str(), &info) != 0;
#endif
}

bool platform_walk(const std::string& folder, const visitor& visit)
{
    // "pictures/" and "pictures" walk alike, and name files alike.
    std::string root = folder;
    // Stops at one character, so that "/" stays the root and does not become empty.
    while (root.size() > 1 && is_separator(root.back()))
        root.pop_back();
    return walk_folder(root, visit);
}

// Hands over the names as the system lists them, "." and ".." included, without their folder.
// Returns 0 or an error number; names handed over before a reading error have already reached the
// caller.
int platform_folder_names(const std::string& folder, const std::function<void(const char*)>& name)
{
#if defined(_WIN32)
    WIN32_FIND_DATAA found;
    HANDLE listing = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : ENOENT;
    do
        name(found.cFileName);
    while (FindNextFileA(listing, &found));
    FindClose(listing);
    return 0;
#else
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return errno;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (!entry) {
            // Still 0 at the plain end of the listing, since errno was cleared before the call.
            error = errno;
            break;
        }
        name(entry->d_name);
    }
    closedir(listing);
    return error;
#endif
}

bool platform_is_file(const char* path)
{
#if defined(_WIN32)
    struct _stat64 info;
    return _stat64(path, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
#else
    // stat follows links, so a link to a regular file counts as one; folders, pipes, devices and
    // whatever cannot be looked at do not.
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
#endif
}

int platform_processors()
{
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
#else
#if defined(__linux__)
    // The processors this process may use, which a container or taskset
    // can make fewer than the machine's.
    cpu_set_t set;
    // The call fails where the kernel's set is larger than cpu_set_t; the count of processors
    // online then serves instead.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
#endif
}

int platform_make_folders(const std::string& path)
{
    // Makes each leading part in turn: "a/b/c" gives "a", "a/b", "a/b/c". Starting at 1 keeps the
    // separator of "/a" from yielding an empty part.
    for (std::size_t end = 1; end <= path.size(); ++end) {
        if (end != path.size() && !is_separator(path[end]))
            continue;
        const std::string part = path.substr(0, end);
#if defined(_WIN32)
        const int made = _mkdir(part.c_str());
#else
        const int made = mkdir(part.c_str(), 0777);
#endif
        // A drive ("C:") or a folder already there cannot be made again.
        // The reason is mkdir's, not that of the look that follows it.
        const int cause = made != 0 ? errno : 0;
        if (made != 0 && cause != EEXIST && !platform_is_directory(part.c_str()))
            return cause;
    }
    // EEXIST is let through above even when a plain file bears the name, so the last part is
    // looked at once more here.
    return platform_is_directory(path.c_str()) ? 0 : ENOTDIR;
}

#if !defined(_WIN32)
// Returns when a descriptor is ready, a signal is handled or the time is up, without saying which,
// so the caller has to find out. Negative milliseconds wait without limit.
void platform_wait_for_input(const std::vector<int>& fds, int milliseconds, const sigset_t* mask)
{
    std::vector<pollfd> watched;
    for (int fd : fds)
        watched.push_back({fd, POLLIN, 0});
#if defined(__linux__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
    // The mask and the wait in one step: a signal cannot fall between them.
    const timespec timeout{milliseconds / 1000, milliseconds % 1000 * 1000000L};
    ppoll(watched.data(), watched.size(), milliseconds < 0 ? nullptr : &timeout, mask);
#else
    if (fds.empty() && milliseconds < 0) {
        sigsuspend(mask);
        return;
    }
    // Without ppoll a signal that comes just before poll waits is taken in
    // no later than the timeout.
    sigset_t before;
    // Putting the mask in place for a moment delivers a waiting signal that it lets through; then
    // the caller's own mask returns before poll.
    sigprocmask(SIG_SETMASK, mask, &before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    poll(watched.data(), watched.size(), milliseconds);
#endif
}

void platform_close_from(int first)
{
#if defined(SYS_close_range)
    // Fails on a kernel without the call, and the loop below then closes the descriptors one by
    // one.
    if (syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
#endif
    const long most = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (most > 0 ? most : 1024); ++fd)
        close(static_cast<int>(fd));
}
#endif

#if defined(_WIN32)
namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted, a quote escaped, and backslashes doubled only before a quote.
std::string quoted(const std::string& argument)
{
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows their meaning: before a quote,
        // n of them become 2n + 1, so one backslash and a quote come out as three and the quote.
        // Before anything else they stay n.
        text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    // Those at the end stand before the closing quote and are doubled, or the last would escape
    // it.
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

}  // namespace

// Returns the process handle, which platform_wait_any closes, and in messages the pipe's reading
// end, which the caller owns. On failure returns null with the reason in errno.
void* platform_start_self(const std::vector<std::string>& args, int* messages)
{
    char self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    // A length equal to the buffer's size means the path was cut.
    if (length == 0 || length == sizeof self) {
        errno = ENOENT;
        return nullptr;
    }
    std::vector<std::string> words = {quoted(self)};
    for (const std::string& arg : args)
        words.push_back(quoted(arg));
    // The pointers are taken only once words is complete, since a growing vector moves its
    // strings.
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);

    // The worker's standard error is the pipe only while it starts: the C
    // runtime hands descriptors 0 to 2 to the program it spawns.
    int ends[2];
    if (_pipe(ends, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0)
        return nullptr;
    // Text still buffered would otherwise go into the pipe.
    std::fflush(stderr);
    const int saved = _dup(2);
    _dup2(ends[1], 2);
    const intptr_t process = _spawnv(_P_NOWAIT, self, argv.data());
    const int cause = errno;
    _dup2(saved, 2);
    _close(saved);
    // With this copy gone, the reader meets the end of the pipe once the worker's own is closed.
    _close(ends[1]);
    if (process == -1) {
        _close(ends[0]);
        errno = cause;
        return nullptr;
    }
    *messages = ends[0];
    return reinterpret_cast<void*>(process);
}

// Waits until one process ends, returns its index and closes its handle, so the caller must drop
// that entry before waiting again. Returns -1 when the wait fails, as it does for a count of 0 or
// above MAXIMUM_WAIT_OBJECTS.
int platform_wait_any(void* const* processes, int count, int* status)
{
    const DWORD ended = WaitForMultipleObjects(static_cast<DWORD>(count), reinterpret_cast<const HANDLE*>(processes),
                                               FALSE, INFINITE);
    if (ended >= WAIT_OBJECT_0 + static_cast<DWORD>(count))
        return -1;
    const int index = static_cast<int>(ended - WAIT_OBJECT_0);
    // Stays 1 if the exit code cannot be read, so that an unknown end does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(static_cast<HANDLE>(processes[index]), &code);
    CloseHandle(static_cast<HANDLE>(processes[index]));
    *status = static_cast<int>(code);
    return index;
}
#endif
