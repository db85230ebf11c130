// Giving up every right a conversion no longer needs once its input is open
// (see platform.h): on Linux a seccomp filter, on OpenBSD pledge, on FreeBSD
// Capsicum's capability mode.
#include "platform.h"

#include <cstdio>

// A sanitizer's runtime makes calls of its own at any time (sigaltstack and
// mmap at exit, among others), which no filter for this program should
// allow. The build leaves the filter out wherever it sees a sanitizer asked
// for; this catches one asked for where the build cannot see it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define PM_SANITIZED 1
#endif
#endif

#include <cerrno>

#if defined(PM_CONFINE) && defined(__linux__)
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(PM_CONFINE) && defined(__FreeBSD__)
#include <sys/capsicum.h>
#include <unistd.h>
#elif defined(PM_CONFINE) && defined(__OpenBSD__)
#include <unistd.h>
#endif

#if defined(PM_CONFINE) && defined(__linux__)
namespace {

// Two filters. The first, on every thread of the process, is for threads
// the process did not ask for: a preloaded allocator may run one of its own
// (jemalloc's background thread), which starts, waits, and gives memory
// back at any time. It allows what such a thread needs for that and nothing
// that reaches outside the process: no file opened, no program started, no
// socket, no write but to standard output and standard error, no memory
// made executable, and no mapping but of anonymous memory: a descriptor the
// process holds (an inherited file, say) is never mapped, so no thread can
// change a file through memory. The second, on the converting thread alone, stacks on the
// first and allows only what a conversion needs; a call must pass both.
//
// The calls are named, so that the same lists serve every architecture; a
// call the architecture lacks is left out. Where a C library makes another
// call for the same work, that call is listed too, with the same checks: the
// vector forms readv and writev (musl's streams use them) and 32-bit
// systems' _llseek, fcntl64, mmap2 and the _time64 forms.
//
// Memory is not among the converting thread's calls. Every buffer a run uses
// exists before the filter does: the stream buffers, the writer's block and
// the row are the library's own, a closed input keeps its stream, and
// libseccomp's context is released before the filters are installed.
// Without brk, mmap, mmap2, munmap and madvise the converting thread can map
// nothing at all: no executable memory, no mapping of a file, and no fresh
// page laid over the program's read-only data. Nothing draws random bytes
// either, so getrandom is gone with them.
enum class check {
    none,
    input,           // the input's descriptor
    output,          // standard output
    report,          // standard error
    pipe_size_get,   // F_GETPIPE_SZ
    pipe_size_set,   // F_SETPIPE_SZ
    thread_name,     // PR_SET_NAME
    set_filter,      // SECCOMP_SET_MODE_FILTER
    no_flags,        // 0
    not_executable,  // protection without PROT_EXEC
    anonymous,       // mapping flags with MAP_ANONYMOUS
    no_descriptor,   // a descriptor of -1, as a 32-bit int
};

struct rule {
    const char* call;
    check args[5];        // the first five arguments, in order
    bool every_thread;    // in the first filter only
};

constexpr rule allowed[] = {
    // The input: its bytes, where it stands, and giving back what the image
    // did not use.
    {"read", {check::input}, false},
    {"readv", {check::input}, false},
    {"lseek", {check::input}, false},
    {"_llseek", {check::input}, false},
    // The image and the reports.
    {"write", {check::output}, false},
    {"write", {check::report}, false},
    {"writev", {check::output}, false},
    {"writev", {check::report}, false},
#if defined(F_SETPIPE_SZ)
    // The size of an output pipe.
    {"fcntl", {check::output, check::pipe_size_get}, false},
    {"fcntl", {check::output, check::pipe_size_set}, false},
    {"fcntl64", {check::output, check::pipe_size_get}, false},
    {"fcntl64", {check::output, check::pipe_size_set}, false},
#endif
    // Closing the streams, and ending.
    {"close", {}, false},
    {"exit_group", {}, false},

    // Every other thread: starting (the C library's thread start registers
    // its restartable sequences and robust futex list, sets its signal mask
    // and names the thread), waiting, and giving memory back or taking more,
    // none of it executable.
    {"rseq", {}, true},
    {"set_robust_list", {}, true},
    {"rt_sigprocmask", {}, true},
    {"prctl", {check::thread_name}, true},
    {"futex", {}, true},
    {"futex_time64", {}, true},
    {"nanosleep", {}, true},
    {"clock_nanosleep", {}, true},
    {"clock_nanosleep_time64", {}, true},
    {"clock_gettime", {}, true},
    {"clock_gettime64", {}, true},
    {"sched_yield", {}, true},
    {"madvise", {}, true},
    {"munmap", {}, true},
    {"mmap", {check::none, check::none, check::not_executable, check::anonymous, check::no_descriptor}, true},
    {"mmap2", {check::none, check::none, check::not_executable, check::anonymous, check::no_descriptor}, true},
    {"mprotect", {check::none, check::none, check::not_executable}, true},
    {"exit", {}, true},
    // The converting thread's own filter, laid over this one; a filter can
    // only take rights away.
    {"seccomp", {check::set_filter, check::no_flags}, true},
};

scmp_arg_cmp compare(unsigned argument, check what, int input)
{
    scmp_datum_t value = 0;
    switch (what) {
    case check::none:
    case check::no_flags:
        break;
    case check::input:
        value = static_cast<scmp_datum_t>(input);
        break;
    case check::output:
        value = 1;
        break;
    case check::report:
        value = 2;
        break;
#if defined(F_SETPIPE_SZ)
    case check::pipe_size_get:
        value = F_GETPIPE_SZ;
        break;
    case check::pipe_size_set:
        value = F_SETPIPE_SZ;
        break;
#else
    case check::pipe_size_get:
    case check::pipe_size_set:
        break;
#endif
    case check::thread_name:
        value = PR_SET_NAME;
        break;
    case check::set_filter:
        value = SECCOMP_SET_MODE_FILTER;
        break;
    case check::not_executable:
        return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
    case check::anonymous:
        return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS};
    case check::no_descriptor:
        // The kernel reads the descriptor as an int: only the lower half
        // counts, whatever a caller left in the upper one.
        return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, 0xffffffff, 0xffffffff};
    }
    return scmp_arg_cmp{argument, SCMP_CMP_EQ, value, 0};
}

// Whether the architecture's mmap is the old one, which takes its arguments
// in memory rather than in registers, where no filter can see them: i386
// and s390 (31 and 64-bit). Their C libraries call mmap2, or on s390x this
// very call, so a thread there that maps memory ends the run: better than a
// check that means nothing.
bool arguments_in_memory(std::uint32_t arch)
{
    return arch == SCMP_ARCH_X86 || arch == SCMP_ARCH_S390 || arch == SCMP_ARCH_S390X;
}

// libseccomp's action for the kernel's kill action.
std::uint32_t as_action(unsigned kill) { return kill == SECCOMP_RET_KILL_PROCESS ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_KILL; }

// The filters as the kernel takes them, exported into these buffers rather
// than installed by libseccomp: the library's context is released before
// the filters exist, since releasing it afterwards would free memory under
// them. A filter holds at most BPF_MAXINSNS instructions.
sock_filter every_thread_program[BPF_MAXINSNS];
sock_filter converting_thread_program[BPF_MAXINSNS];

constexpr const char* refused = "the system refuses the system-call filter";

// A filter the kernel would not install, by its reason.
platform_confinement refusal(int error)
{
    if (error == ENOMEM)
        return {"the kernel has no room for another system-call filter", error};
    return {refused, error};
}

// What a call the filter forbids does, as the kernel can do it: false, with
// *unconfined saying why (or nothing to say), where no filter can be had.
//
// Any call not listed kills the whole process at once. Refusing it instead
// would leave the program to carry on, and a run could end with status 0
// and its input left in the wrong place. Kernels before 4.14 cannot kill a
// process from a filter, only the thread that made the call, which is the
// run's one thread: they answer the question below with EINVAL (no such
// question) or EOPNOTSUPP (no such action).
[[maybe_unused]] bool kill_action(std::uint32_t* kill, platform_confinement* unconfined)
{
    *kill = SECCOMP_RET_KILL_PROCESS;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, kill) == 0)
        return true;
    if (errno == ENOSYS) {
        // No seccomp call. A kernel built without seccomp, or an emulator
        // such as qemu's user mode, has nothing to offer and answers prctl's
        // question about seccomp with EINVAL too: nothing to say. A kernel
        // that answers it has seccomp, and something in the way (a parent's
        // filter) hides the call.
        *unconfined = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL ? platform_confinement{nullptr, 0}
                                                                               : platform_confinement{refused, ENOSYS};
        return false;
    }
    if (errno != EINVAL && errno != EOPNOTSUPP) {
        *unconfined = {refused, errno};
        return false;
    }
    *kill = SECCOMP_RET_KILL_THREAD;
    return true;
}

}  // namespace

long platform_filter_program(platform_filter which, int input, unsigned arch, unsigned kill, void* buffer,
                             std::size_t room)
{
    scmp_filter_ctx filter = seccomp_init(as_action(kill));
    if (!filter)
        return 0;
    // The result of every step, stopping at the first failure. A call made
    // with another architecture's numbers (the x32 ABI on x86-64, say)
    // kills the process too, not just the thread.
    int result = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, as_action(kill));
#if SCMP_VER_MAJOR > 2 || (SCMP_VER_MAJOR == 2 && SCMP_VER_MINOR >= 5)
    // System errors as the system gave them, rather than libseccomp's
    // ECANCELED.
    if (result == 0)
        result = seccomp_attr_set(filter, SCMP_FLTATR_API_SYSRAWRC, 1);
    // Calls sorted into a tree rather than tested one after another: the
    // kernel runs the filter for every call number as it installs it, and
    // took a fifth less time to install the tree.
    if (result == 0)
        result = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
#endif
    // Another architecture's filter, for the tests, in place of this
    // system's own (first gone, as one filter holds one byte order).
    if (result == 0 && arch != 0 && arch != seccomp_arch_native()) {
        result = seccomp_arch_remove(filter, SCMP_ARCH_NATIVE);
        if (result == 0)
            result = seccomp_arch_add(filter, arch);
    }
    for (const rule& r : allowed) {
        if (result != 0)
            break;
        if (r.every_thread && which != platform_filter::every_thread)
            continue;
        if (seccomp_syscall_resolve_name_arch(arch, r.call) < 0)
            continue;  // not a call of this architecture
        if (std::strcmp(r.call, "mmap") == 0 && arguments_in_memory(arch != 0 ? arch : seccomp_arch_native()))
            continue;
        // Rules name a call by this system's number for it (or libseccomp's
        // own, where it has none), which libseccomp translates.
        const int call = seccomp_syscall_resolve_name(r.call);
        scmp_arg_cmp checks[5];
        unsigned checked = 0;
        for (unsigned argument = 0; argument < 5; ++argument)
            if (r.args[argument] != check::none)
                checks[checked++] = compare(argument, r.args[argument], input);
        result = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, checked, checks);
    }
    // Exported through a pipe, which holds far more than the largest
    // filter; written without waiting, so that a pipe made small by the
    // user's pipe quota fails rather than blocks.
    long length = 0;
    if (result == 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            result = -errno;
        } else {
            result = seccomp_export_bpf(filter, ends[1]);
            if (result == 0) {
                length = read(ends[0], buffer, room);
                if (length < 0)
                    result = -errno;
                else if (static_cast<std::size_t>(length) == room)
                    result = -E2BIG;
            }
            close(ends[0]);
            close(ends[1]);
        }
    }
    seccomp_release(filter);
    return result != 0 ? result : length;
}
#endif

platform_confinement platform_confine([[maybe_unused]] FILE* in)
{
#if defined(PM_SANITIZED)
    return {nullptr, 0};
#elif defined(PM_CONFINE) && defined(__linux__)
    std::uint32_t kill = 0;
    platform_confinement unconfined{};
    if (!kill_action(&kill, &unconfined))
        return unconfined;
    const platform_filter order[] = {platform_filter::every_thread, platform_filter::converting_thread};
    sock_filter* const programs[] = {every_thread_program, converting_thread_program};
    sock_fprog filters[2];
    for (int i = 0; i < 2; ++i) {
        const long length = platform_filter_program(order[i], fileno(in), 0, kill, programs[i],
                                                    sizeof every_thread_program);
        if (length <= 0)
            return {"libseccomp cannot build the system-call filter", static_cast<int>(-length)};
        filters[i] = {static_cast<unsigned short>(static_cast<std::size_t>(length) / sizeof(sock_filter)), programs[i]};
    }
    // From here on nothing is allocated or freed. An unprivileged process
    // may install a filter only once it can gain no privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {refused, errno};
    // Every thread (a preloaded allocator may have started one) is put
    // under the first filter, or none is.
    const long installed = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filters[0]);
    if (installed > 0)
        return {"another thread cannot be put under the system-call filter", 0};
    if (installed < 0) {
        const int error = errno;
        // Either seccomp without its filter mode, where there is nothing to
        // say, or a filter mode that refuses this program. Asking for filter
        // mode with no program tells them apart: the missing program is
        // EFAULT where the mode exists.
        if (error == EINVAL && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) != 0 && errno == EINVAL)
            return {nullptr, 0};
        return refusal(error);
    }
    // Then the converting thread's own.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filters[1]) != 0)
        return refusal(errno);
    return {nullptr, 0};
#elif defined(PM_CONFINE) && defined(__OpenBSD__)
    // "stdio" keeps reading, writing and seeking the descriptors already
    // open, memory that is not executable, and exit; any other call ends
    // the process.
    if (pledge("stdio", nullptr) != 0)
        return {"the system refuses pledge", errno};
    return {nullptr, 0};
#elif defined(PM_CONFINE) && defined(__FreeBSD__)
    // Each standard stream keeps only what the run does with it (standard
    // input nothing, unless it is the input); capability mode then shuts
    // every name space, so no file, socket or process can be reached. A
    // call outside fails with ENOTCAPABLE or ECAPMODE. A kernel built
    // without capability mode has nothing to offer, and nothing is said.
    cap_rights_t rights;
    if (fileno(in) != 0)
        cap_rights_limit(0, cap_rights_init(&rights));
    cap_rights_limit(fileno(in), cap_rights_init(&rights, CAP_READ, CAP_SEEK));
    cap_rights_limit(1, cap_rights_init(&rights, CAP_WRITE));
    cap_rights_limit(2, cap_rights_init(&rights, CAP_WRITE));
    if (cap_enter() != 0 && errno != ENOSYS)
        return {"the system refuses capability mode", errno};
    return {nullptr, 0};
#else
    return {nullptr, 0};
#endif
}

#if !defined(_WIN32)
#if defined(PM_CONFINE) && defined(__linux__) && !defined(PM_SANITIZED)
namespace {

// A batch's workers are each one thread forked from a parent of one thread:
// the converting thread's filter is the whole of what they need.
sock_filter worker_program[BPF_MAXINSNS];
sock_fprog worker_filter{};

}  // namespace

platform_confinement platform_prepare_confinement(int input)
{
    // Asked once for every worker.
    std::uint32_t kill = 0;
    platform_confinement unconfined{};
    if (!kill_action(&kill, &unconfined))
        return unconfined;
    const long length = platform_filter_program(platform_filter::converting_thread, input, 0, kill, worker_program,
                                                sizeof worker_program);
    if (length <= 0)
        return {"libseccomp cannot build the system-call filter", static_cast<int>(-length)};
    worker_filter = {static_cast<unsigned short>(static_cast<std::size_t>(length) / sizeof(sock_filter)),
                     worker_program};
    return {nullptr, 0};
}

platform_confinement platform_confine_prepared(FILE*)
{
    if (worker_filter.len == 0)
        return {nullptr, 0};  // the parent found no filter to prepare, and said so
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {refused, errno};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &worker_filter) != 0)
        return refusal(errno);
    return {nullptr, 0};
}
#else
// Elsewhere confining costs little, and each worker does it for itself.
platform_confinement platform_prepare_confinement(int) { return {nullptr, 0}; }

platform_confinement platform_confine_prepared(FILE* in) { return platform_confine(in); }
#endif
#endif
