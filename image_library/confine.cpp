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

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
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

// The calls a conversion makes once its input is open, by name, so that the
// same list serves every architecture; a call the architecture lacks is left
// out. Where a C library makes another call for the same work, that call is
// listed too, with the same checks: the vector forms readv and writev (musl's
// streams use them) and 32-bit systems' _llseek and fcntl64.
//
// Memory is not among them. Every buffer a run uses exists before the filter
// does: the stream buffers, the writer's block and the row are the
// library's own, and libseccomp's context is released before the filter is
// installed. Without brk, mmap, mmap2, munmap and madvise nothing can be
// mapped at all: no executable memory, no mapping of a file, and no fresh
// page laid over the program's read-only data. Nothing draws random bytes
// either, so getrandom is gone with them.
enum class check { none, input, output, report, pipe_size_get, pipe_size_set };

struct rule {
    const char* call;
    check first;
    check second;
};

constexpr rule allowed[] = {
    // The input: its bytes, where it stands, and giving back what the image
    // did not use.
    {"read", check::input, check::none},
    {"readv", check::input, check::none},
    {"lseek", check::input, check::none},
    {"_llseek", check::input, check::none},
    // The image and the reports.
    {"write", check::output, check::none},
    {"write", check::report, check::none},
    {"writev", check::output, check::none},
    {"writev", check::report, check::none},
#if defined(F_SETPIPE_SZ)
    // The size of an output pipe.
    {"fcntl", check::output, check::pipe_size_get},
    {"fcntl", check::output, check::pipe_size_set},
    {"fcntl64", check::output, check::pipe_size_get},
    {"fcntl64", check::output, check::pipe_size_set},
#endif
    // Closing the streams, and ending.
    {"close", check::none, check::none},
    {"exit_group", check::none, check::none},
};

scmp_arg_cmp compare(unsigned argument, check what, int input)
{
    scmp_datum_t value = 0;
    switch (what) {
    case check::none:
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
    }
    return scmp_arg_cmp{argument, SCMP_CMP_EQ, value, 0};
}

// libseccomp's action for the kernel's kill action.
std::uint32_t as_action(unsigned kill) { return kill == SECCOMP_RET_KILL_PROCESS ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_KILL; }

// The filter as the kernel takes it, exported into this buffer rather than
// installed by libseccomp: the library's context is released before the
// filter exists, since releasing it afterwards would free memory under the
// filter. A filter holds at most BPF_MAXINSNS instructions.
sock_filter program[BPF_MAXINSNS];

}  // namespace

long platform_filter_program(int input, unsigned arch, unsigned kill, void* buffer, std::size_t room)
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
        if (seccomp_syscall_resolve_name_arch(arch, r.call) < 0)
            continue;  // not a call of this architecture
        // Rules name a call by this system's number for it (or libseccomp's
        // own, where it has none), which libseccomp translates.
        const int call = seccomp_syscall_resolve_name(r.call);
        scmp_arg_cmp checks[2] = {compare(0, r.first, input), compare(1, r.second, input)};
        const unsigned checked = r.first == check::none ? 0 : r.second == check::none ? 1 : 2;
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
    constexpr const char* refused = "the system refuses the system-call filter";
    // Any call not listed kills the whole process at once. Refusing it
    // instead would leave the program to carry on, and a run could end
    // with status 0 and its input left in the wrong place. Kernels before
    // 4.14 cannot kill a process from a filter, only the thread that made
    // the call, which is the run's one thread: they answer the question
    // below with EINVAL (no such question) or EOPNOTSUPP (no such action).
    std::uint32_t kill = SECCOMP_RET_KILL_PROCESS;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &kill) != 0) {
        // No seccomp call at all: a kernel built without it, or an
        // emulator such as qemu's user mode. Nothing to say.
        if (errno == ENOSYS)
            return {nullptr, 0};
        if (errno != EINVAL && errno != EOPNOTSUPP)
            return {refused, errno};
        kill = SECCOMP_RET_KILL_THREAD;
    }
    const long length = platform_filter_program(fileno(in), 0, kill, program, sizeof program);
    if (length <= 0)
        return {"libseccomp cannot build the system-call filter", static_cast<int>(-length)};
    // From here on nothing is allocated or freed. An unprivileged process
    // may install a filter only once it can gain no privileges. Every
    // thread (a preloaded allocator may have started one) is put under the
    // filter, or none is.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {refused, errno};
    sock_fprog filter{static_cast<unsigned short>(static_cast<std::size_t>(length) / sizeof(sock_filter)), program};
    const long installed = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
    if (installed > 0)
        return {"another thread cannot be put under the system-call filter", 0};
    if (installed < 0) {
        switch (errno) {
        case EINVAL:
            // Either seccomp without its filter mode, where there is
            // nothing to say, or a filter mode that refuses this program.
            // Asking for filter mode with no program tells them apart: the
            // missing program is EFAULT where the mode exists.
            if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) != 0 && errno == EINVAL)
                return {nullptr, 0};
            return {refused, EINVAL};
        case ENOMEM:
            return {"the kernel has no room for another system-call filter", errno};
        default:
            return {refused, errno};
        }
    }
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
