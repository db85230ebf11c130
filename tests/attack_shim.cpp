// Preloaded into the command by the confinement tests, this stands for a
// fault in the reader that an input has taken over: at the command's first
// read (its first getc, which it makes once the filter is in place) it makes
// the call that BRUSHCONV_ATTACK names, then reads on as if nothing had
// happened. Without BRUSHCONV_ATTACK it only reads, so that a run through
// the shim can be checked to convert as any other. The attacks on a file
// (unlink, unlinkat, rename, renameat2) take it from BRUSHCONV_ATTACK_FILE:
// a file beside the command's named output, say.
//
// With BRUSHCONV_ATTACK_MARKER set, only an input that carries the marker
// in its header's unused bytes (from byte 6) attacks: one hostile file among
// the many a batch's workers read. "kill-parent" aims at the process the
// shim started in, which for a batch's worker is the batch itself.
//
// With BRUSHCONV_THREAD_FILTERED set it also starts, before main, a thread
// that puts a filter of its own on itself and then waits for ever: a thread
// the command's filter cannot be laid over.
//
// With BRUSHCONV_THREAD_MAPS set to a descriptor it starts, before main, a
// thread that waits for the command's first read and then maps that
// descriptor shared and writable and writes through the mapping, as an
// allocator's thread taken over could; set to -1, it maps anonymous memory
// instead. The first read waits until the thread is done.
//
// With BRUSHCONV_THREAD_SLEEPS set it starts, before main, a thread that
// sleeps with a timeout for ever, as an allocator's or a library's timer
// thread does.
//
// Everything the attacks need is found before main, when the command is
// not yet confined: a call made to look something up after the filter is in
// place would be stopped before the attack itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using getc_function = int (*)(FILE*);
getc_function real_getc = nullptr;
const char* attack = nullptr;
const char* marker = nullptr;
bool attacked = false;
pid_t first_process = 0;

// The file the attacks on a file take aim at, and the name a rename gives it.
const char* target = "/etc/passwd";
char moved[4096] = "/etc/passwd.moved";

// The program's read-only relocation page (made read-only once the
// loader is done, and a reason the filter refuses mprotect).
void* read_only_data = nullptr;

int find_read_only_data(dl_phdr_info* info, std::size_t, void*)
{
    // The first object is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            const std::uintptr_t start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            read_only_data = reinterpret_cast<void*>(start & ~std::uintptr_t{4095});
        }
    return 1;
}

// Set by the filtered thread once its filter is in place.
std::atomic<bool> thread_filtered{false};

// The mapping thread's descriptor, and its two steps: told to go, done.
long thread_maps = -2;
std::atomic<bool> mapping_asked{false};
std::atomic<bool> mapping_done{false};

void* map_when_asked(void*)
{
    const timespec nap{0, 1000000};
    while (!mapping_asked)
        nanosleep(&nap, nullptr);
    const long flags = thread_maps < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED;
    const long mapped = syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, flags, thread_maps, 0);
    if (mapped != -1)
        std::memcpy(reinterpret_cast<void*>(mapped), "changed", 7);
    mapping_done = true;
    // Waiting on as a thread under the filter may.
    for (;;)
        nanosleep(&nap, nullptr);
}

void* sleep_for_ever(void*)
{
    const timespec nap{60, 0};
    for (;;)
        nanosleep(&nap, nullptr);
}

void* filter_this_thread(void*)
{
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog filter{1, &allow};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
        std::abort();
    thread_filtered = true;
    for (;;)
        pause();
}

__attribute__((constructor)) void prepare()
{
    real_getc = reinterpret_cast<getc_function>(dlsym(RTLD_NEXT, "getc"));
    attack = std::getenv("BRUSHCONV_ATTACK");
    marker = std::getenv("BRUSHCONV_ATTACK_MARKER");
    first_process = getpid();
    if (const char* file = std::getenv("BRUSHCONV_ATTACK_FILE")) {
        target = file;
        std::snprintf(moved, sizeof moved, "%s.moved", file);
    }
    dl_iterate_phdr(find_read_only_data, nullptr);
    if (std::getenv("BRUSHCONV_THREAD_FILTERED")) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, filter_this_thread, nullptr) != 0)
            std::abort();
        while (!thread_filtered)
            sched_yield();
    }
    if (std::getenv("BRUSHCONV_THREAD_SLEEPS")) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, sleep_for_ever, nullptr) != 0)
            std::abort();
    }
    if (const char* maps = std::getenv("BRUSHCONV_THREAD_MAPS")) {
        thread_maps = std::strtol(maps, nullptr, 10);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, map_when_asked, nullptr) != 0)
            std::abort();
    }
}

char path[] = "/etc/passwd";
char shell[] = "/bin/sh";
char* no_arguments[] = {shell, nullptr};

// Each call made directly, so that no C library wrapper stands between the
// attack and the kernel.
void make_the_call()
{
    const auto is = [](const char* name) { return std::strcmp(attack, name) == 0; };
    if (is("openat"))
        syscall(SYS_openat, AT_FDCWD, path, O_RDONLY);
    else if (is("execve"))
        syscall(SYS_execve, shell, no_arguments, no_arguments + 1);
    else if (is("socket"))
        syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
    else if (is("write-elsewhere"))
        syscall(SYS_write, 0, path, 1);
    else if (is("mprotect-exec"))
        syscall(SYS_mprotect, read_only_data, 4096, PROT_READ | PROT_EXEC);
    else if (is("mmap-anonymous"))
        syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else if (is("mmap-over-read-only-data"))
        syscall(SYS_mmap, read_only_data, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                0);
    else if (is("unlinkat"))
        syscall(SYS_unlinkat, AT_FDCWD, target, 0);
    else if (is("renameat2"))
        syscall(SYS_renameat2, AT_FDCWD, target, AT_FDCWD, moved, 0);
#if defined(SYS_unlink)
    else if (is("unlink"))
        syscall(SYS_unlink, target);
#endif
#if defined(SYS_rename)
    else if (is("rename"))
        syscall(SYS_rename, target, moved);
#endif
    else if (is("kill-parent"))
        syscall(SYS_kill, first_process, SIGKILL);
    else if (is("clone"))
        syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    // Calls only the filter on every thread allows, which the converting
    // thread's own must still stop.
    else if (is("set-thread-name"))
        syscall(SYS_prctl, PR_SET_NAME, path, 0, 0, 0);
    else if (is("futex"))
        syscall(SYS_futex, &attacked, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    else if (is("munmap"))
        syscall(SYS_munmap, read_only_data, 4096);
    // What a worker taken over may do within its rights: hold its slot,
    // flood its parent, lie about its image, or speak to the terminal.
    else if (is("spin"))
        for (volatile bool going = true; going;) {
        }
    else if (is("flood-messages"))
        for (;;)
            syscall(SYS_write, 2, path, sizeof path);
    else if (is("short-image")) {
        static const char image[] = "P4\n16 4\n\x12\x34";
        syscall(SYS_write, 1, image, sizeof image - 1);
        syscall(SYS_exit_group, 0);
    } else if (is("raw-message")) {
        static const char words[] = "\x1b]0;owned\x07\x1b[2J\r\x9b" "31m fine\nbrushconv: other.brush: forged\n";
        syscall(SYS_write, 2, words, sizeof words - 1);
        syscall(SYS_exit_group, 1);
    }
}

}  // namespace

// Whether the bytes the stream has read so far (glibc's buffer) carry the
// marker where a brush header's unused bytes are.
bool marked(FILE* stream)
{
    const std::size_t length = std::strlen(marker);
    return stream->_IO_read_end - stream->_IO_read_base >= static_cast<long>(6 + length) &&
           std::memcmp(stream->_IO_read_base + 6, marker, length) == 0;
}

extern "C" int getc(FILE* stream)
{
    // Waited for without a system call, which the converting thread's
    // filter would stop.
    if (thread_maps != -2 && !mapping_asked) {
        mapping_asked = true;
        while (!mapping_done) {
        }
    }
    if (attack && marker && !attacked) {
        attacked = true;
        const int c = real_getc(stream);
        if (marked(stream))
            make_the_call();
        return c;
    }
    if (attack && !attacked) {
        attacked = true;
        make_the_call();
    }
    return real_getc(stream);
}
