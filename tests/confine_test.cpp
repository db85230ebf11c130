// The system-call filter under attack: calls made by a hijacked reader, the
// filter as the kernel of each architecture runs it, threads that exist
// before it, and filters of others that get in its way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "platform.h"
#include "run_command.h"

namespace {

using fixture::Picture;
using fixture::random_picture;

TEST(Confinement, EveryCallOutsideTheListKillsAHijackedReader)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(41);
    const Picture picture = random_picture(33, 9, rng);
    const std::string shim = "LD_PRELOAD=" ATTACK_SHIM_PATH;

    // Through the shim, a run that attacks nothing converts as any other.
    const run::Result ordinary = run::brushconv({.stdin_data = picture.brush(), .environment = {shim}});
    EXPECT_EQ(ordinary.exit_code, 0);
    EXPECT_EQ(ordinary.err, "");
    EXPECT_EQ(ordinary.out, picture.pbm());

    for (const char* attack : {"openat", "execve", "socket", "write-elsewhere", "mprotect-exec", "mmap-anonymous",
                               "mmap-over-read-only-data", "clone"}) {
        SCOPED_TRACE(attack);
        const run::Result result = run::brushconv(
            {.stdin_data = picture.brush(), .environment = {shim, std::string("BRUSHCONV_ATTACK=") + attack}});
        EXPECT_EQ(result.signal, SIGSYS);
        EXPECT_EQ(result.out_size, 0u);
    }
}

// With -o, the process that reads the input is a child that can no more
// remove or rename a file than any run can: a hijacked reader that tries
// on a file beside the output is killed, the file stays, the output's old
// file stays as it was, and no temporary file is left.
TEST(Confinement, AHijackedReaderCannotRemoveOrRenameAFileBesideItsOutput)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(59);
    const Picture picture = random_picture(33, 9, rng);
    const std::string folder = run::scratch_dir() + "/beside";
    const std::string shim = "LD_PRELOAD=" ATTACK_SHIM_PATH;
    std::vector<const char*> formats = {"pbm"};
#if defined(BRUSHCONV_PNG)
    formats.push_back("png");
#endif
    for (const char* format : formats) {
        for (const char* attack : {"unlinkat", "renameat2", "unlink", "rename"}) {
            SCOPED_TRACE(std::string(attack) + " beside a ." + format);
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            run::write_scratch_file("beside/precious.txt", "precious");
            run::write_scratch_file(std::string("beside/out.") + format, "old");
            const run::Result result = run::brushconv(
                {.args = {"-o", folder + "/out." + format},
                 .stdin_data = picture.brush(),
                 .environment = {shim, std::string("BRUSHCONV_ATTACK=") + attack,
                                 "BRUSHCONV_ATTACK_FILE=" + folder + "/precious.txt"}});
            EXPECT_EQ(result.signal, SIGSYS);
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{std::string("out.") + format, "precious.txt"}));
            EXPECT_EQ(run::read_file(folder + "/precious.txt"), "precious");
            EXPECT_EQ(run::read_file(folder + "/out." + format), "old");
        }
        // Through the shim and attacking nothing, the run puts its image in place.
        const run::Result ordinary = run::brushconv(
            {.args = {"-o", folder + "/out." + format}, .stdin_data = picture.brush(), .environment = {shim}});
        EXPECT_EQ(ordinary.exit_code, 0);
        EXPECT_NE(run::read_file(folder + "/out." + format), "old");
    }
}

// A classic BPF program as a seccomp filter runs it, for one architecture:
// numbers in that architecture's byte order, each argument a 64-bit word
// read 32 bits at a time.
struct Machine {
    const char* name;
    std::uint32_t arch;
    bool big_endian;
};

struct Call {
    std::uint32_t arch;
    int nr;
    std::uint64_t args[6];
};

std::uint32_t run_filter(const std::vector<unsigned char>& bytes, const Machine& machine, const Call& call)
{
    const auto number = [&](std::size_t at, int size) {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) {
            const int byte = machine.big_endian ? i : size - 1 - i;
            value = value << 8 | bytes[at + static_cast<std::size_t>(byte)];
        }
        return value;
    };
    const auto word = [&](std::uint32_t offset) -> std::uint32_t {
        if (offset == 0)
            return static_cast<std::uint32_t>(call.nr);
        if (offset == 4)
            return call.arch;
        if (offset >= 16 && offset < 64) {
            const std::uint64_t arg = call.args[(offset - 16) / 8];
            const bool high = ((offset % 8) == 0) == machine.big_endian;
            return static_cast<std::uint32_t>(high ? arg >> 32 : arg);
        }
        ADD_FAILURE() << "load from offset " << offset;
        return 0;
    };
    std::uint32_t a = 0;
    std::uint32_t memory[BPF_MEMWORDS] = {};
    for (std::size_t pc = 0; pc * 8 < bytes.size(); ++pc) {
        const std::uint16_t code = static_cast<std::uint16_t>(number(pc * 8, 2));
        const unsigned jt = bytes[pc * 8 + 2];
        const unsigned jf = bytes[pc * 8 + 3];
        const std::uint32_t k = number(pc * 8 + 4, 4);
        switch (code) {
        case BPF_LD | BPF_W | BPF_ABS: a = word(k); break;
        case BPF_LD | BPF_MEM: a = memory[k % BPF_MEMWORDS]; break;
        case BPF_ST: memory[k % BPF_MEMWORDS] = a; break;
        case BPF_ALU | BPF_AND | BPF_K: a &= k; break;
        case BPF_JMP | BPF_JA: pc += k; break;
        case BPF_JMP | BPF_JEQ | BPF_K: pc += a == k ? jt : jf; break;
        case BPF_JMP | BPF_JGT | BPF_K: pc += a > k ? jt : jf; break;
        case BPF_JMP | BPF_JGE | BPF_K: pc += a >= k ? jt : jf; break;
        case BPF_JMP | BPF_JSET | BPF_K: pc += (a & k) ? jt : jf; break;
        case BPF_RET | BPF_K: return k;
        default: ADD_FAILURE() << "instruction " << code << " not simulated"; return 0;
        }
    }
    ADD_FAILURE() << "the program runs off its end";
    return 0;
}

// What the filter lets through, by call name and the first two arguments.
bool meant_to_allow(const std::string& name, std::uint64_t first, std::uint64_t second, std::uint64_t input)
{
    if (name == "read" || name == "readv" || name == "lseek" || name == "_llseek")
        return first == input;
    if (name == "write" || name == "writev")
        return first == 1 || first == 2;
    if (name == "fcntl" || name == "fcntl64")
        return first == 1 && (second == F_GETPIPE_SZ || second == F_SETPIPE_SZ);
    return name == "close" || name == "exit_group";
}

TEST(Confinement, TheFilterOfEachArchitectureAllowsOnlyTheListedCalls)
{
    const int input = 3;
    const Machine machines[] = {{"x86-64", SCMP_ARCH_X86_64, false},
                                {"i386", SCMP_ARCH_X86, false},
                                {"aarch64", SCMP_ARCH_AARCH64, false},
                                {"s390x", SCMP_ARCH_S390X, true}};
    const std::uint64_t firsts[] = {0, 1, 2, 3, 4, 0x100000001};
    const std::uint64_t seconds[] = {0, F_GETFL, F_SETFL, F_GETPIPE_SZ, F_SETPIPE_SZ};
    for (const Machine& machine : machines) {
        SCOPED_TRACE(machine.name);
        std::vector<unsigned char> program(BPF_MAXINSNS * sizeof(sock_filter));
        const long length = platform_filter_program(input, machine.arch, SECCOMP_RET_KILL_PROCESS, program.data(),
                                                    program.size());
        ASSERT_GT(length, 0);
        program.resize(static_cast<std::size_t>(length));

        std::vector<std::string> allowed;
        for (int nr = 0; nr < 1024; ++nr) {
            char* resolved = seccomp_syscall_resolve_num_arch(machine.arch, nr);
            const std::string name = resolved ? resolved : "";
            std::free(resolved);
            bool any = false;
            for (std::uint64_t first : firsts)
                for (std::uint64_t second : seconds) {
                    // A 32-bit system has no upper half to set.
                    if (machine.arch == SCMP_ARCH_X86 && first >> 32)
                        continue;
                    const std::uint32_t action = run_filter(program, machine, {machine.arch, nr, {first, second}});
                    const bool allow = meant_to_allow(name, first, second, input);
                    EXPECT_EQ(action, allow ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS)
                        << name << " (" << nr << ") " << first << ", " << second;
                    any = any || allow;
                }
            if (any)
                allowed.push_back(name);
        }
        // Calls with another architecture's numbers, such as x32's on
        // x86-64, kill the process too.
        EXPECT_EQ(run_filter(program, machine, {AUDIT_ARCH_ARM, 3, {input}}), SECCOMP_RET_KILL_PROCESS);
        if (machine.arch == SCMP_ARCH_X86_64) {
            EXPECT_EQ(run_filter(program, machine, {machine.arch, 0x40000000, {input}}), SECCOMP_RET_KILL_PROCESS);
        }
        // Every listed call the architecture has, and no other.
        std::vector<std::string> expected;
        for (const char* name : {"read", "readv", "lseek", "_llseek", "write", "writev", "fcntl", "fcntl64", "close",
                                 "exit_group"})
            if (seccomp_syscall_resolve_name_arch(machine.arch, name) >= 0)
                expected.push_back(name);
        std::sort(allowed.begin(), allowed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(allowed, expected);
    }
}

const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";

TEST(Confinement, NothingIsFreedUnderTheFilter)
{
    if (run::wrapped() || !std::filesystem::exists(jemalloc))
        GTEST_SKIP() << "needs " << jemalloc << " and no wrapper";
    // An allocator told to give memory back to the system at once makes a
    // call for every block freed: a row freed, or a stream's memory, once
    // the filter is in place would end the run. The widest row too.
    std::mt19937 rng(53);
    const Picture picture = random_picture(65535, 3, rng);
    const std::string path = run::write_scratch_file("widest.brush", picture.brush());
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "a named file" : "standard input");
        const run::Result result = run::brushconv(
            {.args = named ? std::vector<std::string>{path} : std::vector<std::string>{},
             .stdin_data = named ? "" : picture.brush(),
             .environment = {"LD_PRELOAD=" + jemalloc, "MALLOC_CONF=dirty_decay_ms:0,muzzy_decay_ms:0"}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out == picture.pbm()) << "the image differs";
    }

#if defined(BRUSHCONV_PNG)
    // The PNG writer and its compressor, to standard output and to a named
    // file, under jemalloc and under the C library's allocator told to map
    // every block of its own: the same image as with neither. (The input
    // is standard input, whose stream is the library's own; closing a named
    // input frees its stream under the filter, a matter of its own.)
    const std::vector<std::vector<std::string>> allocators = {
        {"LD_PRELOAD=" + jemalloc, "MALLOC_CONF=tcache:false,dirty_decay_ms:0,muzzy_decay_ms:0"},
        {"MALLOC_MMAP_THRESHOLD_=0"}};
    const run::Result reference = run::brushconv({.args = {"--png", path}});
    ASSERT_EQ(reference.exit_code, 0);
    const std::string png = run::scratch_dir() + "/widest.png";
    for (const auto& environment : allocators) {
        SCOPED_TRACE(environment.back());
        for (bool named : {true, false}) {
            std::filesystem::remove(png);
            const run::Result result = run::brushconv(
                {.args = named ? std::vector<std::string>{"-o", png} : std::vector<std::string>{"--png"},
                 .stdin_data = picture.brush(),
                 .environment = environment});
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE((named ? run::read_file(png) : result.out) == reference.out) << "the image differs";
        }
    }
#endif
}

// The /proc status of every thread of the command once its main thread
// waits in its first read of standard input; empty if the command ends
// first.
std::vector<std::string> threads_while_reading(pid_t child)
{
    const std::string proc = "/proc/" + std::to_string(child);
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    for (int tries = 0; tries < 10000; ++tries) {
        const std::string stat = run::read_file(proc + "/stat");
        const std::size_t state = stat.rfind(')');
        if (state == std::string::npos || stat.compare(state, 3, ") Z") == 0)
            return {};
        if (run::read_file(proc + "/syscall").rfind(reading, 0) == 0) {
            std::vector<std::string> statuses;
            for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
                statuses.push_back(run::read_file(task.path().string() + "/status"));
                // Seccomp 3: the filter has just killed this thread, and
                // the process is on its way out.
                if (statuses.back().find("\nSeccomp:\t3\n") != std::string::npos)
                    return {};
            }
            return statuses;
        }
        usleep(1000);
    }
    return {};
}

TEST(Confinement, EveryThreadIsUnderTheFilter)
{
    if (run::wrapped() || !std::filesystem::exists(jemalloc))
        GTEST_SKIP() << "needs " << jemalloc << " and no wrapper";
    std::mt19937 rng(43);
    const Picture picture = random_picture(16, 4, rng);
    // jemalloc starts its background thread just before the filter is
    // installed. A thread still starting when it arrives makes a call
    // outside the list and ends the run, as the README says; and a run may
    // get to its first read before the allocator has started its thread.
    // The runs that get there with the thread are the ones to look at.
    std::vector<std::string> statuses;
    for (int run = 0; run < 100 && statuses.size() < 2; ++run)
        run::brushconv({.input = run::Input::Pipe,
                        .stdin_data = picture.brush(),
                        .environment = {"LD_PRELOAD=" + jemalloc, "MALLOC_CONF=background_thread:true"},
                        .before_feeding = [&](pid_t child) { statuses = threads_while_reading(child); }});
    ASSERT_GE(statuses.size(), 2u) << "no run got to its first read with the allocator's thread";
    for (const std::string& status : statuses)
        EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
}

TEST(Confinement, OtherFiltersInTheWay)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(47);
    const Picture picture = random_picture(40, 7, rng);
    const std::string shim = "LD_PRELOAD=" ATTACK_SHIM_PATH;
    const struct {
        const char* parent;  // the filtering parent's mode, if any
        std::vector<std::string> environment;
        std::string err;
        bool killed;
    } cases[] = {
        // Refused, no room left, or a thread under other filters: the run
        // goes on unconfined and says so.
        {"refuse", {},
         "brushconv: running unconfined: the system refuses the system-call filter (Operation not permitted)\n", false},
        {"full", {},
         "brushconv: running unconfined: the kernel has no room for another system-call filter "
         "(Cannot allocate memory)\n",
         false},
        // A kernel that rejects the program is a refusal like any other;
        // only a kernel with no filters at all is passed over in silence.
        {"reject-program", {},
         "brushconv: running unconfined: the system refuses the system-call filter (Invalid argument)\n", false},
        {"no-filter-mode", {}, "", false},
        {nullptr, {shim, "BRUSHCONV_THREAD_FILTERED=1"},
         "brushconv: running unconfined: another thread cannot be put under the system-call filter\n", false},
        // A kernel that can kill only the thread making a call: the run
        // has one, and the filter still ends it.
        {"no-kill-process", {shim, "BRUSHCONV_ATTACK=openat"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent ? c.parent : "a thread with a filter of its own");
        std::vector<std::string> launcher;
        if (c.parent)
            launcher = {FILTERING_PARENT_PATH, c.parent};
        const run::Result result =
            run::brushconv({.stdin_data = picture.brush(), .launcher = launcher, .environment = c.environment});
        EXPECT_EQ(result.err, c.err);
        if (c.killed) {
            EXPECT_EQ(result.signal, SIGSYS);
        } else {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.out, picture.pbm());
        }
    }
}

}  // namespace
