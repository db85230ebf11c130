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
#include <bit>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "seccomp_arch.h"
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
// change a file through memory. The second, on the converting thread alone,
// stacks on the first and allows only what a conversion needs; a call must
// pass both.
//
// The calls are this system's numbers for them, from the C library's
// headers, so that the same lists serve every architecture; a call the
// architecture lacks is left out. Where a C library makes another call for
// the same work, that call is listed too, with the same checks: the vector
// forms readv and writev (musl's streams use them) and 32-bit systems'
// _llseek, fcntl64, mmap2 and the _time64 forms.
//
// Memory is not among the converting thread's calls. Every buffer a run uses
// exists before the filter does: the stream buffers, the writer's block and
// the row are the library's own, a closed input keeps its stream, and the
// filters are written into static buffers. Without brk, mmap, mmap2, munmap
// and madvise the converting thread can map nothing at all: no executable
// memory, no mapping of a file, and no fresh page laid over the program's
// read-only data. Nothing draws random bytes either, so getrandom is gone
// with them.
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
    long call;            // the call's number
    check args[5];        // the first five arguments, in order
    bool every_thread;    // in the first filter only
};

constexpr rule allowed[] = {
    // The input: its bytes, where it stands, and giving back what the image
    // did not use.
    {SYS_read, {check::input}, false},
    {SYS_readv, {check::input}, false},
#if defined(SYS_lseek)
    {SYS_lseek, {check::input}, false},
#endif
#if defined(SYS__llseek)
    {SYS__llseek, {check::input}, false},
#endif
    // The image and the reports.
    {SYS_write, {check::output}, false},
    {SYS_write, {check::report}, false},
    {SYS_writev, {check::output}, false},
    {SYS_writev, {check::report}, false},
#if defined(F_SETPIPE_SZ)
    // The size of an output pipe.
#if defined(SYS_fcntl)
    {SYS_fcntl, {check::output, check::pipe_size_get}, false},
    {SYS_fcntl, {check::output, check::pipe_size_set}, false},
#endif
#if defined(SYS_fcntl64)
    {SYS_fcntl64, {check::output, check::pipe_size_get}, false},
    {SYS_fcntl64, {check::output, check::pipe_size_set}, false},
#endif
#endif
    // Closing the streams, and ending.
    {SYS_close, {}, false},
    {SYS_exit_group, {}, false},
    // The kernel's own way back into a wait cut short by a stop (Ctrl+Z,
    // then fg): a thread sleeping with a timeout (nanosleep, a futex wait
    // with a deadline, poll) resumes through it, and without it a run that
    // was only stopped and continued would be killed.
#if defined(SYS_restart_syscall)
    {SYS_restart_syscall, {}, false},
#endif

    // Every other thread: starting (the C library's thread start registers
    // its restartable sequences and robust futex list, sets its signal mask
    // and names the thread), waiting, and giving memory back or taking more,
    // none of it executable.
#if defined(SYS_rseq)
    {SYS_rseq, {}, true},
#endif
    {SYS_set_robust_list, {}, true},
    {SYS_rt_sigprocmask, {}, true},
    {SYS_prctl, {check::thread_name}, true},
#if defined(SYS_futex)
    {SYS_futex, {}, true},
#endif
#if defined(SYS_futex_time64)
    {SYS_futex_time64, {}, true},
#endif
#if defined(SYS_nanosleep)
    {SYS_nanosleep, {}, true},
#endif
#if defined(SYS_clock_nanosleep)
    {SYS_clock_nanosleep, {}, true},
#endif
#if defined(SYS_clock_nanosleep_time64)
    {SYS_clock_nanosleep_time64, {}, true},
#endif
#if defined(SYS_clock_gettime)
    {SYS_clock_gettime, {}, true},
#endif
#if defined(SYS_clock_gettime64)
    {SYS_clock_gettime64, {}, true},
#endif
    {SYS_sched_yield, {}, true},
    {SYS_madvise, {}, true},
    {SYS_munmap, {}, true},
    // The old mmap of i386 and s390 (31 and 64-bit) takes its arguments in
    // memory rather than in registers, where no filter can see them. Their C
    // libraries call mmap2, or on s390x this very call, so a thread there
    // that maps memory ends the run: better than a check that means nothing.
#if defined(SYS_mmap) && !defined(__i386__) && !defined(__s390__)
    {SYS_mmap, {check::none, check::none, check::not_executable, check::anonymous, check::no_descriptor}, true},
#endif
#if defined(SYS_mmap2)
    {SYS_mmap2, {check::none, check::none, check::not_executable, check::anonymous, check::no_descriptor}, true},
#endif
    {SYS_mprotect, {check::none, check::none, check::not_executable}, true},
    {SYS_exit, {}, true},
    // The converting thread's own filter, laid over this one; a filter can
    // only take rights away.
    {SYS_seccomp, {check::set_filter, check::no_flags}, true},
};

// What a check asks of one argument, a 64-bit word that a filter reads 32
// bits at a time: its lower half, masked, equal to a value, and for an
// equality the upper half zero as well. A mapping's protection and flags
// are tested bit by bit in the lower half, where the bits are; its
// descriptor is compared in the lower half alone, which is all the kernel
// reads of it, whatever a caller left in the upper one.
struct comparison {
    std::uint32_t mask;
    std::uint32_t value;
    bool upper_zero;
};

comparison compare(check what, int input)
{
    switch (what) {
    case check::none:
    case check::no_flags:
        break;
    case check::input:
        return {0xffffffff, static_cast<std::uint32_t>(input), true};
    case check::output:
        return {0xffffffff, 1, true};
    case check::report:
        return {0xffffffff, 2, true};
#if defined(F_SETPIPE_SZ)
    case check::pipe_size_get:
        return {0xffffffff, F_GETPIPE_SZ, true};
    case check::pipe_size_set:
        return {0xffffffff, F_SETPIPE_SZ, true};
#else
    case check::pipe_size_get:
    case check::pipe_size_set:
        break;
#endif
    case check::thread_name:
        return {0xffffffff, PR_SET_NAME, true};
    case check::set_filter:
        return {0xffffffff, SECCOMP_SET_MODE_FILTER, true};
    case check::not_executable:
        return {PROT_EXEC, 0, false};
    case check::anonymous:
        return {MAP_ANONYMOUS, MAP_ANONYMOUS, false};
    case check::no_descriptor:
        return {0xffffffff, 0xffffffff, false};
    }
    return {0xffffffff, 0, true};
}

// Where a filter finds the halves of argument n: each is a 64-bit word in
// the system's byte order.
constexpr std::uint32_t argument_offset(unsigned n, bool upper)
{
    const bool first_half = upper == (std::endian::native == std::endian::big);
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n + (first_half ? 0 : 4));
}

constexpr std::uint32_t call_number_offset = offsetof(seccomp_data, nr);
constexpr std::uint32_t architecture_offset = offsetof(seccomp_data, arch);

// A classic BPF program as the kernel takes it, written into a buffer of
// room instructions: each step is dropped once the buffer is full.
struct program {
    sock_filter* code;
    std::size_t room;
    std::size_t length = 0;

    void add(sock_filter instruction)
    {
        if (length < room)
            code[length] = instruction;
        ++length;
    }
};

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }

sock_filter jump_unless_equal(std::uint32_t value, std::size_t skip)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, static_cast<std::uint8_t>(skip));
}

// One rule: where the call number (in the accumulator) is the rule's, each
// checked argument in turn, and the call is allowed if every one passes.
// Any mismatch goes on to the next rule with the call number loaded again.
void add_rule(program& filter, const rule& r, int input)
{
    // The longest rule checks five arguments, each in at most five
    // instructions, then allows, then loads the number again.
    sock_filter body[5 * 5 + 2];
    std::size_t length = 0;
    std::size_t mismatches[5 * 2];
    std::size_t mismatch_count = 0;
    for (unsigned n = 0; n < 5; ++n) {
        if (r.args[n] == check::none)
            continue;
        const comparison c = compare(r.args[n], input);
        body[length++] = statement(BPF_LD | BPF_W | BPF_ABS, argument_offset(n, false));
        if (c.mask != 0xffffffff)
            body[length++] = statement(BPF_ALU | BPF_AND | BPF_K, c.mask);
        mismatches[mismatch_count++] = length;
        body[length++] = jump_unless_equal(c.value, 0);
        if (c.upper_zero) {
            body[length++] = statement(BPF_LD | BPF_W | BPF_ABS, argument_offset(n, true));
            mismatches[mismatch_count++] = length;
            body[length++] = jump_unless_equal(0, 0);
        }
    }
    body[length++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    if (mismatch_count > 0) {
        body[length++] = statement(BPF_LD | BPF_W | BPF_ABS, call_number_offset);
        // Each mismatch jumps to that last load.
        for (std::size_t i = 0; i < mismatch_count; ++i)
            body[mismatches[i]].jf = static_cast<std::uint8_t>(length - 1 - (mismatches[i] + 1));
    }
    filter.add(jump_unless_equal(static_cast<std::uint32_t>(r.call), length));
    for (std::size_t i = 0; i < length; ++i)
        filter.add(body[i]);
}

// The filters as the kernel takes them, written into these buffers before
// either is installed, so that nothing is allocated once one is in place.
// A filter holds at most BPF_MAXINSNS instructions; these hold far fewer.
constexpr std::size_t most_instructions = 512;
sock_filter every_thread_program[most_instructions];
sock_filter converting_thread_program[most_instructions];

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

// One filter into a buffer of room instructions, as a program the kernel
// installs; its length 0 when it does not fit.
sock_fprog filter_into(platform_filter which, int input, unsigned kill, sock_filter* buffer, std::size_t room)
{
    const std::size_t length = platform_filter_program(which, input, kill, buffer, room * sizeof(sock_filter));
    return {static_cast<unsigned short>(length / sizeof(sock_filter)), buffer};
}

// Why a process's first filter was not installed, by the error: either
// seccomp without its filter mode, where there is nothing to say, or a
// filter mode that refuses this program. Asking for filter mode with no
// program tells them apart: the missing program is EFAULT where the mode
// exists.
platform_confinement first_refusal(int error)
{
    if (error == EINVAL && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) != 0 && errno == EINVAL)
        return {nullptr, 0};
    return refusal(error);
}

constexpr platform_confinement too_long{"the system-call filter is longer than the kernel takes", E2BIG};

}  // namespace

std::size_t platform_filter_program(platform_filter which, int input, unsigned kill, void* buffer, std::size_t room)
{
    program filter{static_cast<sock_filter*>(buffer), room / sizeof(sock_filter)};
    // A call made under another architecture's numbering (i386's on x86-64,
    // say) kills the process too, not just the thread; x32's calls, which
    // share x86-64's name, have numbers no rule here holds.
    filter.add(statement(BPF_LD | BPF_W | BPF_ABS, architecture_offset));
    filter.add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PM_SECCOMP_ARCH, 1, 0));
    filter.add(statement(BPF_RET | BPF_K, kill));
    // An argument is read before the call's number, and its value unused.
    // As it installs a filter, the kernel runs it once for every call number
    // to find the calls it allows whatever their arguments (close,
    // exit_group and restart_syscall in the converting thread's, and a
    // thread's starting and waiting calls as well in every thread's), each
    // time through every rule the number passes; that took about 40
    // microseconds for the converting thread's filter and 90 for every
    // thread's, a fifth of a batch's whole cost for a small file. Meeting an
    // argument first, the kernel stops at once and runs the filter on each
    // call, which costs a call next to nothing.
    filter.add(statement(BPF_LD | BPF_W | BPF_ABS, argument_offset(0, false)));
    filter.add(statement(BPF_LD | BPF_W | BPF_ABS, call_number_offset));
    for (const rule& r : allowed)
        if (!r.every_thread || which == platform_filter::every_thread)
            add_rule(filter, r, input);
    filter.add(statement(BPF_RET | BPF_K, kill));
    if (filter.length > filter.room || filter.length > BPF_MAXINSNS)
        return 0;
    return filter.length * sizeof(sock_filter);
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
    sock_fprog filters[2] = {
        filter_into(platform_filter::every_thread, fileno(in), kill, every_thread_program, most_instructions),
        filter_into(platform_filter::converting_thread, fileno(in), kill, converting_thread_program, most_instructions),
    };
    if (filters[0].len == 0 || filters[1].len == 0)
        return too_long;
    // From here on nothing is allocated or freed. An unprivileged process
    // may install a filter only once it can gain no privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {refused, errno};
    // Every thread (a preloaded allocator may have started one) is put
    // under the first filter, or none is.
    const long installed = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filters[0]);
    if (installed > 0)
        return {"another thread cannot be put under the system-call filter", 0};
    if (installed < 0)
        return first_refusal(errno);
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

// A batch's workers, and a single run's child under -o, are each one thread
// forked from their parent: the converting thread's filter is the whole of
// what they need, whatever threads the parent had.
sock_filter worker_program[most_instructions];
sock_fprog worker_filter{};

}  // namespace

platform_confinement platform_prepare_confinement(int input)
{
    // Asked once for every worker.
    std::uint32_t kill = 0;
    platform_confinement unconfined{};
    if (!kill_action(&kill, &unconfined))
        return unconfined;
    worker_filter = filter_into(platform_filter::converting_thread, input, kill, worker_program, most_instructions);
    if (worker_filter.len == 0)
        return too_long;
    return {nullptr, 0};
}

platform_confinement platform_confine_prepared(FILE*)
{
    if (worker_filter.len == 0)
        return {nullptr, 0};  // the parent found no filter to prepare, and said so
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {refused, errno};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &worker_filter) != 0)
        return first_refusal(errno);
    return {nullptr, 0};
}
#else
// Elsewhere confining costs little, and each worker does it for itself.
platform_confinement platform_prepare_confinement(int) { return {nullptr, 0}; }

platform_confinement platform_confine_prepared(FILE* in) { return platform_confine(in); }
#endif
#endif
