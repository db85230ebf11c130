// The system-call filter under attack: calls made by a hijacked reader, the
// filter as the kernel runs it, threads that exist
// before it, and filters of others that get in its way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "platform.h"
#include "run_command.h"

namespace {

using fixture::Picture;
using fixture::random_bytes;
using fixture::random_picture;

const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";

TEST(Confinement, EveryCallOutsideTheListKillsAHijackedReader)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(41);
    const Picture picture = random_picture(33, 9, rng);
    const std::string shim = "LD_PRELOAD=" ATTACK_SHIM_PATH;
    // Alone, and beside an allocator's own thread, which puts the
    // converting thread under two filters: its own is the one that holds.
    std::vector<std::vector<std::string>> settings = {{shim}};
    if (std::filesystem::exists(jemalloc))
        settings.push_back({"LD_PRELOAD=" ATTACK_SHIM_PATH " " + jemalloc, "MALLOC_CONF=background_thread:true"});
    for (const std::vector<std::string>& environment : settings) {
        SCOPED_TRACE(environment.front());
        // Through the shim, a run that attacks nothing converts as any
        // other.
        const run::Result ordinary = run::brushconv({.stdin_data = picture.brush(), .environment = environment});
        EXPECT_EQ(ordinary.exit_code, 0);
        EXPECT_EQ(ordinary.err, "");
        EXPECT_EQ(ordinary.out, picture.pbm());

        for (const char* attack : {"openat", "execve", "socket", "write-elsewhere", "mprotect-exec",
                                   "mmap-anonymous", "mmap-over-read-only-data", "clone", "set-thread-name",
                                   "futex", "munmap"}) {
            SCOPED_TRACE(attack);
            std::vector<std::string> attacking = environment;
            attacking.push_back(std::string("BRUSHCONV_ATTACK=") + attack);
            const run::Result result = run::brushconv({.stdin_data = picture.brush(), .environment = attacking});
            EXPECT_EQ(result.signal, SIGSYS);
            EXPECT_EQ(result.out_size, 0u);
        }
    }
}

// The formats a named output can take in this build.
std::vector<const char*> named_formats()
{
#if defined(BRUSHCONV_PNG)
    return {"pbm", "png"};
#else
    return {"pbm"};
#endif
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
    for (const char* format : named_formats()) {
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

// A single run taken over that writes a short image and ends with status 0
// gets nothing put in place: the old file stays, and the run fails.
TEST(Confinement, ASingleRunsShortImageIsNotPutInPlace)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(71);
    const Picture picture = random_picture(16, 4, rng);
    const std::string folder = run::scratch_dir() + "/short";
    for (const char* format : named_formats()) {
        SCOPED_TRACE(format);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string out = folder + "/out." + format;
        run::write_scratch_file(std::string("short/out.") + format, "old");
        const run::Result result = run::brushconv(
            {.args = {"-o", out},
             .stdin_data = picture.brush(),
             .environment = {"LD_PRELOAD=" ATTACK_SHIM_PATH, "BRUSHCONV_ATTACK=short-image"}});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "brushconv: " + out + ": the conversion ended well but left its image incomplete\n");
        EXPECT_EQ(run::read_file(out), "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    }
}

// In a batch, one file of many takes over its reader and attacks the files
// around it, the batch itself, or the world: its worker ends, it alone is
// reported, and the rest of the tree converts untouched.
TEST(Confinement, AHostileFileInABatchReachesNothingButItsOwnImage)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    namespace fs = std::filesystem;
    std::mt19937 rng(61);
    const std::string root = run::scratch_dir() + "/hostile";
    const std::string in = root + "/in";
    const std::string out = root + "/out";
    std::vector<std::pair<std::string, Picture>> good;
    for (int i = 0; i < 12; ++i)
        good.push_back({(i % 2 ? "sub/p" : "p") + std::to_string(i), random_picture(30, 6, rng)});
    const std::string hostile = in + "/sub/hostile.brush";
    const struct {
        const char* attack;
        std::string target;  // a file the attack aims at
    } attacks[] = {
        {"unlinkat", out + "/precious.txt"},  // beside its image
        {"renameat2", in + "/p0.brush"},      // in the tree it came from
        {"unlinkat", out + "/p2.pbm"},        // another file's image
        {"openat", ""},
        {"write-elsewhere", ""},
        {"socket", ""},
        {"kill-parent", ""},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(std::string(attack.attack) + " " + attack.target);
        fs::remove_all(root);
        for (const auto& [name, picture] : good) {
            fs::create_directories(fs::path(in + "/" + name).parent_path());
            std::ofstream(in + "/" + name + ".brush", std::ios::binary) << picture.brush();
        }
        std::ofstream(hostile, std::ios::binary) << fixture::brush(30, 6, std::string(60, '\xff'), "HOSTILE\0\0\0");
        fs::create_directories(out);
        std::ofstream(out + "/precious.txt") << "precious";
        // An image from an earlier run, kept, and so a target from the start.
        std::ofstream(out + "/p2.pbm", std::ios::binary) << good[2].second.pbm();

        std::vector<std::string> environment = {"LD_PRELOAD=" ATTACK_SHIM_PATH, "BRUSHCONV_ATTACK_MARKER=HOSTILE",
                                                std::string("BRUSHCONV_ATTACK=") + attack.attack};
        if (!attack.target.empty())
            environment.push_back("BRUSHCONV_ATTACK_FILE=" + attack.target);
        const run::Result result =
            run::brushconv({.args = {"-j2", "--output-dir=" + out, in}, .environment = environment});
        EXPECT_EQ(result.signal, 0) << "the batch itself was ended";
        EXPECT_EQ(result.exit_code, 1);
        const std::string reported = "brushconv: " + hostile + ": ";
        EXPECT_EQ(result.err.rfind(reported, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

        EXPECT_EQ(run::read_file(out + "/precious.txt"), "precious");
        EXPECT_TRUE(fs::exists(in + "/p0.brush"));
        EXPECT_FALSE(fs::exists(out + "/sub/hostile.pbm"));
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out))
            files += entry.is_regular_file();
        EXPECT_EQ(files, good.size() + 1) << "an image missing, or a file left over";
        for (const auto& [name, picture] : good)
            EXPECT_EQ(run::read_file(out + "/" + name + ".pbm"), picture.pbm()) << name;
    }
}

// A classic BPF program as a seccomp filter runs it, for this system's own
// architecture (the cross builds run this test under an emulator for theirs):
// numbers in its byte order, each argument a 64-bit word read 32 bits at a
// time.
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

// What each filter lets through, by call name and the first five
// arguments. The converting thread's filter allows a conversion's calls;
// every thread's allows those too, and what a thread needs to start, wait
// and give memory back or take more, none of it executable.
bool meant_to_allow(platform_filter filter, const Machine& machine, const std::string& name, const std::uint64_t* args,
                    std::uint64_t input)
{
    if (name == "read" || name == "readv" || name == "lseek" || name == "_llseek")
        return args[0] == input;
    if (name == "write" || name == "writev")
        return args[0] == 1 || args[0] == 2;
    if (name == "fcntl" || name == "fcntl64")
        return args[0] == 1 && (args[1] == F_GETPIPE_SZ || args[1] == F_SETPIPE_SZ);
    if (name == "close" || name == "exit_group" || name == "restart_syscall")
        return true;
    if (filter == platform_filter::converting_thread)
        return false;
    // The old mmap of i386 and s390x takes its arguments in memory, where no
    // filter can check them.
    if (name == "mmap" &&
        (machine.arch == AUDIT_ARCH_I386 || machine.arch == AUDIT_ARCH_S390 || machine.arch == AUDIT_ARCH_S390X))
        return false;
    // Memory of its own for another thread, never a file's: anonymous, with
    // no descriptor (an int of -1, whatever the upper half holds).
    if (name == "mmap" || name == "mmap2")
        return (args[2] & PROT_EXEC) == 0 && (args[3] & MAP_ANONYMOUS) != 0 && (args[4] & 0xffffffff) == 0xffffffff;
    if (name == "mprotect")
        return (args[2] & PROT_EXEC) == 0;
    if (name == "prctl")
        return args[0] == PR_SET_NAME;
    if (name == "seccomp")
        return args[0] == SECCOMP_SET_MODE_FILTER && args[1] == 0;
    for (const char* call : {"rseq", "set_robust_list", "rt_sigprocmask", "futex", "futex_time64", "nanosleep",
                             "clock_nanosleep", "clock_nanosleep_time64", "clock_gettime", "clock_gettime64",
                             "sched_yield", "madvise", "munmap", "exit"})
        if (name == call)
            return true;
    return false;
}

TEST(Confinement, TheFilterAllowsOnlyTheListedCalls)
{
    const int input = 3;
    const std::uint32_t native = seccomp_arch_native();
    const Machine machine{"this system", native, (native & __AUDIT_ARCH_LE) == 0};
    const bool wide = (native & __AUDIT_ARCH_64BIT) != 0;
    const std::uint64_t firsts[] = {0, 1, 2, 3, 4, PR_SET_NAME, 0x100000001};
    const std::uint64_t seconds[] = {0, F_GETFL, F_SETFL, F_GETPIPE_SZ, F_SETPIPE_SZ, 0x100000000 | F_GETPIPE_SZ};
    const std::uint64_t thirds[] = {PROT_READ | PROT_WRITE, PROT_EXEC, PROT_READ | PROT_EXEC};
    // The mapping's flags and descriptor, for the calls that map.
    const std::vector<std::uint64_t> fourths = {MAP_PRIVATE | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED,
                                                MAP_PRIVATE};
    const std::vector<std::uint64_t> fifths = {~std::uint64_t{0}, 0xffffffff, 3, 0xffffffff00000003};
    for (platform_filter filter : {platform_filter::converting_thread, platform_filter::every_thread}) {
        SCOPED_TRACE(filter == platform_filter::every_thread ? "every thread" : "the converting thread");
        std::vector<unsigned char> program(BPF_MAXINSNS * sizeof(sock_filter));
        const std::size_t length =
            platform_filter_program(filter, input, SECCOMP_RET_KILL_PROCESS, program.data(), program.size());
        ASSERT_GT(length, 0u);
        program.resize(length);
        // One short of room is no room: nothing half-written is taken.
        EXPECT_EQ(platform_filter_program(filter, input, SECCOMP_RET_KILL_PROCESS, program.data(), length - 1),
                  0u);

        std::vector<std::string> allowed;
        std::vector<std::string> expected;
        for (int nr = 0; nr < 1024; ++nr) {
            char* resolved = seccomp_syscall_resolve_num_arch(machine.arch, nr);
            const std::string name = resolved ? resolved : "";
            std::free(resolved);
            bool any = false;
            bool meant = false;
            const bool maps = name == "mmap" || name == "mmap2";
            for (std::uint64_t first : firsts)
                for (std::uint64_t second : seconds)
                    for (std::uint64_t third : thirds)
                        for (std::uint64_t fourth : maps ? fourths : std::vector<std::uint64_t>{0})
                            for (std::uint64_t fifth : maps ? fifths : std::vector<std::uint64_t>{0}) {
                                // A 32-bit system has no upper half to set.
                                if (!wide && (first >> 32 || second >> 32 || fifth >> 32))
                                    continue;
                                const Call call{machine.arch, nr, {first, second, third, fourth, fifth}};
                                const std::uint32_t action = run_filter(program, machine, call);
                                const bool allow = meant_to_allow(filter, machine, name, call.args, input);
                                EXPECT_EQ(action, allow ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS)
                                    << name << " (" << nr << ") " << first << ", " << second << ", " << third
                                    << ", " << fourth << ", " << fifth;
                                any = any || action == SECCOMP_RET_ALLOW;
                                meant = meant || allow;
                            }
            if (any)
                allowed.push_back(name);
            if (meant)
                expected.push_back(name);
        }
        // Calls with another architecture's numbers, such as x32's on
        // x86-64, kill the process too.
        const std::uint32_t foreign = native == AUDIT_ARCH_ARM ? AUDIT_ARCH_I386 : AUDIT_ARCH_ARM;
        EXPECT_EQ(run_filter(program, machine, {foreign, 3, {input}}), SECCOMP_RET_KILL_PROCESS);
        if (machine.arch == AUDIT_ARCH_X86_64) {
            EXPECT_EQ(run_filter(program, machine, {machine.arch, 0x40000000, {input}}),
                      SECCOMP_RET_KILL_PROCESS);
        }
        // The converting thread's list, call by call: nothing for memory,
        // threads or filters.
        if (filter == platform_filter::converting_thread) {
            std::vector<std::string> conversion;
            for (const char* call : {"read", "readv", "lseek", "_llseek", "write", "writev", "fcntl", "fcntl64",
                                     "close", "exit_group", "restart_syscall"})
                if (seccomp_syscall_resolve_name_arch(machine.arch, call) >= 0)
                    conversion.push_back(call);
            std::sort(conversion.begin(), conversion.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, conversion);
        }
        std::sort(allowed.begin(), allowed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(allowed, expected);
    }
}

// The plain variant of a raw PBM image: each row's digits in lines of at
// most 70.
std::string plain_of(const std::string& raw)
{
    int width = 0;
    int height = 0;
    int used = 0;
    if (std::sscanf(raw.c_str(), "P4\n%d %d\n%n", &width, &height, &used) != 2 || used == 0)
        return "not a raw PBM image";
    std::string plain = "P1\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const std::size_t at = static_cast<std::size_t>(used) + static_cast<std::size_t>(row) * row_bytes +
                                   static_cast<std::size_t>(col) / 8;
            plain += (static_cast<unsigned char>(raw.at(at)) >> (7 - col % 8)) & 1 ? '1' : '0';
            if (col % 70 == 69 || col == width - 1)
                plain += '\n';
        }
    return plain;
}

// Allocators told to give every block freed back to the system at once, so
// that a single free under the filter makes a call outside it (munmap or
// madvise) and ends the run with SIGSYS; and one of them under a strerror
// that takes memory for every text it gives, so that a report of a failed
// read or write that asks for one under the filter ends the same way.
const struct {
    const char* name;
    std::vector<std::string> environment;
} eager_allocators[] = {
    {"glibc, MALLOC_MMAP_THRESHOLD_=0", {"MALLOC_MMAP_THRESHOLD_=0"}},
    {"glibc, mmap_threshold tunable 0", {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=0"}},
    {"jemalloc without a thread cache",
     {"LD_PRELOAD=" + jemalloc, "MALLOC_CONF=tcache:false,dirty_decay_ms:0,muzzy_decay_ms:0"}},
    {"glibc, MALLOC_MMAP_THRESHOLD_=0, strerror taking memory",
     {"LD_PRELOAD=" STRERROR_SHIM_PATH, "MALLOC_MMAP_THRESHOLD_=0"}},
};

// One way through a run: what it is given, and how it must end. The report
// is what follows "brushconv: " and, for a named input, the file's name.
struct Path {
    const char* name;
    std::string brush;
    std::vector<std::string> options;
    run::Output output;
    int exit_code;
    std::string pbm;     // the raw image expected on standard output
    std::string report;  // empty for a clean run
    bool report_names_file;
};

std::vector<Path> every_path()
{
    std::mt19937 rng(53);
    const Picture picture = random_picture(33, 9, rng);
    const Picture widest = random_picture(65535, 3, rng);
    const Picture cut{40, 20, random_bytes(fixture::row_bytes(40) * 3 + 1, rng)};
    return {
        {"a picture", picture.brush(), {}, run::Output::Capture, 0, picture.pbm(), "", false},
        {"the widest row", widest.brush(), {}, run::Output::Capture, 0, widest.pbm(), "", false},
        {"data cut short", cut.brush(), {}, run::Output::Capture, 0, cut.pbm(), "", false},
        {"0 x 0", fixture::brush(0, 0, ""), {}, run::Output::Capture, 0, "P4\n0 0\n", "", false},
        {"a wrong magic number", std::string("\x02").append(picture.brush()), {}, run::Output::Capture, 1, "",
         "not a brush file (bad magic number 1)\n", true},
        {"a header cut short", picture.brush().substr(0, 4), {}, run::Output::Capture, 1, "",
         "truncated header: input ends inside the width or height\n", true},
        {"a full disk", picture.brush(), {}, run::Output::DevFull, 1, "",
         "write error: No space left on device\n", false},
    };
}

TEST(Confinement, NothingIsFreedUnderTheFilter)
{
    if (run::wrapped() || !std::filesystem::exists(jemalloc))
        GTEST_SKIP() << "needs " << jemalloc << " and no wrapper";
    // Every way through a run, named and on standard input, raw and plain.
    // A stream closed, a buffer or a row given back once the filter is in
    // place would end it with SIGSYS instead of its status.
    const std::vector<Path> paths = every_path();
    // Each form of output: its options, and what it makes of the raw image.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string (*from_raw)(const std::string&);
    } outputs[] = {
        {"raw", {}, [](const std::string& raw) { return raw; }},
        {"plain", {"--plain"}, plain_of},
    };
    for (const auto& allocator : eager_allocators) {
        SCOPED_TRACE(allocator.name);
        for (const Path& path : paths) {
            SCOPED_TRACE(path.name);
            const std::string file = run::write_scratch_file("path.brush", path.brush);
            for (bool named : {true, false})
                for (const auto& output : outputs) {
                    SCOPED_TRACE(std::string(named ? "named, " : "standard input, ") + output.name);
                    std::vector<std::string> args = path.options;
                    args.insert(args.end(), output.options.begin(), output.options.end());
                    if (named)
                        args.push_back(file);
                    const run::Result result = run::brushconv({.args = args,
                                                               .stdin_data = named ? "" : path.brush,
                                                               .output = path.output,
                                                               .environment = allocator.environment});
                    EXPECT_EQ(result.signal, 0);
                    EXPECT_EQ(result.exit_code, path.exit_code);
                    const std::string expected = path.pbm.empty() ? "" : output.from_raw(path.pbm);
                    EXPECT_TRUE(result.out == expected) << "the image differs";
                    std::string report;
                    if (!path.report.empty())
                        report = "brushconv: " + (named && path.report_names_file ? file + ": " : "") + path.report;
                    EXPECT_EQ(result.err, report);
                }
        }
    }
    // A read that fails, named and on standard input: the kernel refuses
    // to read a process's memory at address 0, and a pipe left open with
    // nothing in it refuses a reader that will not wait.
    for (const auto& allocator : eager_allocators) {
        SCOPED_TRACE(allocator.name);
        const run::Result named =
            run::brushconv({.args = {"/proc/self/mem"}, .environment = allocator.environment});
        EXPECT_EQ(named.signal, 0);
        EXPECT_EQ(named.exit_code, 1);
        EXPECT_EQ(named.err, "brushconv: /proc/self/mem: read error: Input/output error\n");
        const Picture cut{16, 4, "ab"};
        const run::Result piped = run::brushconv(
            {.input = run::Input::Stalled, .stdin_data = cut.brush(), .environment = allocator.environment});
        EXPECT_EQ(piped.signal, 0);
        EXPECT_EQ(piped.exit_code, 1);
        EXPECT_EQ(piped.err, "brushconv: read error: Resource temporarily unavailable\n");
    }

    // Named outputs (written by the confined child, renamed by its parent)
    // and the PNG writer with its compressor, on every path, named and on
    // standard input: the same status, report and image as under the
    // usual allocator.
    std::vector<std::vector<std::string>> written = {{"-o", run::scratch_dir() + "/path.pbm"}};
#if defined(BRUSHCONV_PNG)
    written.push_back({"--png"});
    written.push_back({"-o", run::scratch_dir() + "/path.png"});
#endif
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        const std::string file = run::write_scratch_file("path.brush", path.brush);
        for (bool named : {true, false})
            for (const std::vector<std::string>& output : written) {
                SCOPED_TRACE(std::string(named ? "named, " : "standard input, ") + output.back());
                const std::string to_file = output.size() == 2 ? output[1] : "";
                std::vector<std::string> args = output;
                if (named)
                    args.push_back(file);
                const auto run_under = [&](const std::vector<std::string>& environment) {
                    if (!to_file.empty())
                        std::filesystem::remove(to_file);
                    run::Result result = run::brushconv({.args = args,
                                                         .stdin_data = named ? "" : path.brush,
                                                         .output = path.output,
                                                         .environment = environment});
                    if (!to_file.empty())
                        result.out = std::filesystem::exists(to_file) ? run::read_file(to_file) : "no file";
                    return result;
                };
                const run::Result reference = run_under({});
                ASSERT_EQ(reference.signal, 0);
                for (const auto& allocator : eager_allocators) {
                    SCOPED_TRACE(allocator.name);
                    const run::Result result = run_under(allocator.environment);
                    EXPECT_EQ(result.signal, 0);
                    EXPECT_EQ(result.exit_code, reference.exit_code);
                    EXPECT_EQ(result.err, reference.err);
                    EXPECT_TRUE(result.out == reference.out) << "the image differs";
                }
            }
    }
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

// A field of a /proc status, as a number; -1 when it is missing.
long status_field(const std::string& status, const std::string& field)
{
    const std::size_t at = status.find("\n" + field + ":\t");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + field.size() + 3, nullptr, 10);
}

TEST(Confinement, EveryThreadIsUnderTheFilter)
{
    if (run::wrapped() || !std::filesystem::exists(jemalloc))
        GTEST_SKIP() << "needs " << jemalloc << " and no wrapper";
    std::mt19937 rng(43);
    const Picture picture = random_picture(16, 4, rng);
    const std::string path = run::write_scratch_file("threads.brush", picture.brush());
    const std::vector<std::string> environment = {"LD_PRELOAD=" + jemalloc, "MALLOC_CONF=background_thread:true"};
    // An allocator's thread that is still starting, waiting or giving
    // memory back when the filters arrive lives on: every run converts.
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "a named file" : "standard input");
        int converted = 0;
        for (int run = 0; run < 100; ++run) {
            const run::Result result =
                run::brushconv({.args = named ? std::vector<std::string>{path} : std::vector<std::string>{},
                                .stdin_data = named ? "" : picture.brush(),
                                .environment = environment});
            if (result.exit_code == 0 && result.err.empty() && result.out == picture.pbm())
                ++converted;
        }
        EXPECT_EQ(converted, 100);
    }
    // A run may get to its first read before the allocator has started its
    // thread; the runs that get there with it are the ones to look at.
    std::vector<std::string> statuses;
    pid_t converting = 0;
    for (int run = 0; run < 100 && statuses.size() < 2; ++run)
        run::brushconv({.input = run::Input::Pipe,
                        .stdin_data = picture.brush(),
                        .environment = environment,
                        .before_feeding = [&](pid_t child) {
                            statuses = threads_while_reading(child);
                            converting = child;
                        }});
    ASSERT_GE(statuses.size(), 2u) << "no run got to its first read with the allocator's thread";
    // Every thread under the filter for every thread, and the converting
    // thread under its own as well.
    long others = -1;
    for (const std::string& status : statuses) {
        EXPECT_EQ(status_field(status, "Seccomp"), 2) << status;
        if (status_field(status, "Pid") != converting)
            others = status_field(status, "Seccomp_filters");
    }
    for (const std::string& status : statuses) {
        if (status_field(status, "Pid") == converting && others >= 0) {
            EXPECT_EQ(status_field(status, "Seccomp_filters"), others + 1) << status;
        }
    }
}

// A thread started before the filter (an allocator's, say) may still map
// memory of its own, but not a descriptor the process holds: a shared,
// writable mapping of an inherited file would let it change the file.
TEST(Confinement, AnotherThreadMapsOnlyAnonymousMemory)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(53);
    const Picture picture = random_picture(24, 5, rng);
    const std::string path = run::write_scratch_file("inherited.txt", std::string(4096, 'k'));
    // Inherited by the command, as a descriptor its parent left open.
    const int inherited = open(path.c_str(), O_RDWR);
    ASSERT_GE(inherited, 0);
    const struct {
        std::string maps;  // a descriptor, or -1 for anonymous memory
        bool killed;
    } cases[] = {
        {"-1", false},
        {std::to_string(inherited), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("the thread maps " + c.maps);
        const run::Result result = run::brushconv(
            {.stdin_data = picture.brush(),
             .environment = {"LD_PRELOAD=" ATTACK_SHIM_PATH, "BRUSHCONV_THREAD_MAPS=" + c.maps}});
        if (c.killed) {
            EXPECT_EQ(result.signal, SIGSYS);
            EXPECT_EQ(result.out_size, 0u);
        } else {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, picture.pbm());
        }
        EXPECT_EQ(run::read_file(path), std::string(4096, 'k'));
    }
    close(inherited);
}

// A worker taken over may hold its slot (spinning, or filling its message
// pipe), claim a short image as its success, or write bytes a terminal
// obeys: the batch ends it and reports its file in one line of text, and
// converts the rest.
TEST(Confinement, AHijackedWorkerHoldsNothingUpAndLeavesNoShortImage)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    namespace fs = std::filesystem;
    std::mt19937 rng(67);
    const std::string root = run::scratch_dir() + "/held";
    const std::string in = root + "/in";
    const std::string out = root + "/out";
    const std::string hostile = in + "/hostile.brush";
    std::vector<Picture> good;
    for (int i = 0; i < 6; ++i)
        good.push_back(random_picture(16, 4, rng));
    const struct {
        const char* attack;
        std::string said;  // the report's words after the file's name
    } attacks[] = {
        {"spin", "ended after 1 s in which its image did not grow (see --stall)"},
        {"flood-messages", "ended after 1 s in which its image did not grow (see --stall)"},
        {"short-image", "the conversion ended well but left its image incomplete"},
        {"raw-message", "\\033]0;owned\\a\\033[2J\\r\\23331m fine"},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.attack);
        fs::remove_all(root);
        fs::create_directories(in);
        for (std::size_t i = 0; i < good.size(); ++i)
            std::ofstream(in + "/p" + std::to_string(i) + ".brush", std::ios::binary) << good[i].brush();
        std::ofstream(hostile, std::ios::binary) << fixture::brush(16, 4, std::string(8, '\xff'), "HOSTILE\0\0\0");
        const std::vector<std::string> environment = {"LD_PRELOAD=" ATTACK_SHIM_PATH, "BRUSHCONV_ATTACK_MARKER=HOSTILE",
                                                      std::string("BRUSHCONV_ATTACK=") + attack.attack};
        for (int rerun = 0; rerun < 2; ++rerun) {
            const run::Result result = run::brushconv(
                {.args = {"-j2", "--stall=1", "--output-dir=" + out, in}, .environment = environment,
                 .time_limit_seconds = 20});
            EXPECT_EQ(result.signal, 0) << "the batch itself was ended";
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, "brushconv: " + hostile + ": " + attack.said + "\n");
            // Nothing of it is left, so a rerun tries it again.
            EXPECT_FALSE(fs::exists(out + "/hostile.pbm"));
            for (std::size_t i = 0; i < good.size(); ++i)
                EXPECT_EQ(run::read_file(out + "/p" + std::to_string(i) + ".pbm"), good[i].pbm()) << i;
        }
    }
}

// The state letter of a process in /proc (R, S, T...), or 0 once it is gone.
char process_state(pid_t child)
{
    const std::string stat = run::read_file("/proc/" + std::to_string(child) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Ctrl+Z then fg: a thread that sleeps with a timeout resumes through the
// kernel's restart of its call, and the run goes on to convert.
TEST(Confinement, AStoppedAndContinuedRunConverts)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(59);
    const Picture picture = random_picture(40, 6, rng);
    bool stopped = false;
    const run::Result result = run::brushconv(
        {.input = run::Input::Pipe,
         .stdin_data = picture.brush(),
         .environment = {"LD_PRELOAD=" ATTACK_SHIM_PATH, "BRUSHCONV_THREAD_SLEEPS=1"},
         .before_feeding = [&](pid_t child) {
             // Confined and waiting for its first byte, beside the sleeper.
             if (threads_while_reading(child).size() < 2)
                 return;
             kill(child, SIGSTOP);
             for (int tries = 0; tries < 5000 && process_state(child) != 'T'; ++tries)
                 usleep(1000);
             stopped = process_state(child) == 'T';
             kill(child, SIGCONT);
             for (int tries = 0; tries < 5000 && process_state(child) == 'T'; ++tries)
                 usleep(1000);
             // Long enough for the sleeper to be back in its sleep.
             usleep(100000);
         }});
    ASSERT_TRUE(stopped) << "the run never got to its first read beside its sleeping thread";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, picture.pbm());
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
        // A kernel with seccomp whose seccomp call something hides is a
        // refusal too; only a kernel without seccomp says nothing.
        {"no-seccomp-call", {},
         "brushconv: running unconfined: the system refuses the system-call filter (Function not implemented)\n",
         false},
        {"no-seccomp", {}, "", false},
        {"no-privs-lock", {},
         "brushconv: running unconfined: the system refuses the system-call filter (Operation not permitted)\n", false},
        {nullptr, {shim, "BRUSHCONV_THREAD_FILTERED=1"},
         "brushconv: running unconfined: another thread cannot be put under the system-call filter\n", false},
        // A kernel that can kill only the thread making a call: the run
        // has one, and the filter still ends it.
        {"no-kill-process", {shim, "BRUSHCONV_ATTACK=openat"}, "", true},
        {"no-kill-action", {shim, "BRUSHCONV_ATTACK=openat"}, "", true},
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

// In a batch the filter is made ready once, by the batch, and laid on by
// each worker: a refusal of the first kind is said once, by the batch; one
// that only a worker meets is said for each file it converts, each still
// converted.
TEST(Confinement, OtherFiltersInTheWayOfABatch)
{
    if (run::wrapped())
        GTEST_SKIP() << "a wrapper cannot run a filtered program";
    std::mt19937 rng(48);
    const std::string folder = run::scratch_dir() + "/unconfined-batch";
    std::filesystem::create_directories(folder);
    const Picture first = random_picture(10, 3, rng);
    const Picture second = random_picture(3, 10, rng);
    const std::string a = run::write_scratch_file("unconfined-batch/a.brush", first.brush());
    const std::string b = run::write_scratch_file("unconfined-batch/b.brush", second.brush());
    const std::string no_room =
        "running unconfined: the kernel has no room for another system-call filter (Cannot allocate memory)\n";
    const struct {
        const char* parent;
        std::string err;
    } cases[] = {
        {"refuse", "brushconv: running unconfined: the system refuses the system-call filter (Operation not permitted)\n"},
        {"full", "brushconv: " + a + ": " + no_room},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        const std::string out = folder + "/out-" + c.parent;
        const run::Result result =
            run::brushconv({.args = {"-j1", "--output-dir=" + out, a}, .launcher = {FILTERING_PARENT_PATH, c.parent}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(run::read_file(out + "/a.pbm"), first.pbm());
    }
    // Each file's line its own.
    const std::string out = folder + "/out-two";
    const run::Result result =
        run::brushconv({.args = {"-j1", "--output-dir=" + out, a, b}, .launcher = {FILTERING_PARENT_PATH, "full"}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "brushconv: " + a + ": " + no_room + "brushconv: " + b + ": " + no_room);
    EXPECT_EQ(run::read_file(out + "/b.pbm"), second.pbm());
}

}  // namespace
