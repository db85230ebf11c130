// Times brushconv against cat on the same brush files: the time to read the
// input once is the least any converter can take. Makes its own files of
// random pixels and runs the two commands alternately, in one of three ways:
//
//   file   brushconv F > /dev/null              against  cat F > /dev/null
//   pipe   brushconv F | cat > /dev/null        against  cat F | cat > /dev/null
//   plain  brushconv --plain F > /dev/null      against  cat F > /dev/null
//
// For each case it prints the median wall time of each command, the minimum,
// median and maximum of the ratio of the two over the pairs of runs (the
// machine may be shared and noisy: one figure misleads), and brushconv's peak
// resident memory.
//
//   versus_cat BRUSHCONV [RUNS] [MODE:WIDTHxHEIGHT ...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string mode;
    int width;
    int height;
};

struct Run {
    double seconds;
    long max_rss_kib;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "versus_cat: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// A brush file of random pixels, written in large blocks.
void make_brush_file(const std::string& path, int width, int height)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        die(path);
    const unsigned char header[16] = {1, 0,
                                      static_cast<unsigned char>(width >> 8),
                                      static_cast<unsigned char>(width & 0xff),
                                      static_cast<unsigned char>(height >> 8),
                                      static_cast<unsigned char>(height & 0xff)};
    std::fwrite(header, 1, sizeof header, file);
    std::uint64_t left = static_cast<std::uint64_t>((width + 15) / 16) * 2 * static_cast<std::uint64_t>(height);
    std::vector<std::uint64_t> block(1 << 16);
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    while (left > 0) {
        for (std::uint64_t& word : block) {  // xorshift64
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::uint64_t bytes = std::min<std::uint64_t>(left, block.size() * 8);
        std::fwrite(block.data(), 1, bytes, file);
        left -= bytes;
    }
    if (std::fclose(file) != 0)
        die(path);
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Starts argv with standard output on out.
pid_t start(const std::vector<const char*>& argv, int in, int out)
{
    const pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        if (in >= 0)
            dup2(in, 0);
        dup2(out, 1);
        for (int fd = 3; fd < 64; ++fd)
            close(fd);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    return child;
}

long wait_for(pid_t child, const char* what)
{
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0)
        die("wait4");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "versus_cat: %s failed\n", what);
        std::exit(2);
    }
    return usage.ru_maxrss;
}

// One run of argv, its output to /dev/null directly or through cat.
Run run_once(const std::vector<const char*>& argv, bool through_pipe)
{
    const int null = open("/dev/null", O_WRONLY);
    const double begin = now();
    Run run{};
    if (through_pipe) {
        int ends[2];
        if (pipe(ends) != 0)
            die("pipe");
        const pid_t producer = start(argv, -1, ends[1]);
        const pid_t consumer = start({"cat", nullptr}, ends[0], null);
        close(ends[0]);
        close(ends[1]);
        run.max_rss_kib = wait_for(producer, argv[0]);
        wait_for(consumer, "cat");
    } else {
        run.max_rss_kib = wait_for(start(argv, -1, null), argv[0]);
    }
    run.seconds = now() - begin;
    close(null);
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: versus_cat BRUSHCONV [RUNS] [MODE:WIDTHxHEIGHT ...]\n");
        return 2;
    }
    const char* brushconv = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    std::vector<Case> cases;
    for (int i = 3; i < argc; ++i) {
        char mode[16] = {};
        Case c{};
        if (std::sscanf(argv[i], "%15[a-z]:%dx%d", mode, &c.width, &c.height) != 3 ||
            (std::strcmp(mode, "file") != 0 && std::strcmp(mode, "pipe") != 0 && std::strcmp(mode, "plain") != 0)) {
            std::fprintf(stderr, "versus_cat: not a case (file|pipe|plain:WIDTHxHEIGHT): %s\n", argv[i]);
            return 2;
        }
        c.mode = mode;
        cases.push_back(c);
    }
    if (cases.empty())
        cases = {{"file", 16384, 16384}, {"file", 65535, 2048}, {"file", 65535, 16}, {"file", 8, 65535},
                 {"file", 16, 16},       {"file", 65535, 65535}, {"pipe", 16384, 16384}, {"pipe", 65535, 65535},
                 {"plain", 4096, 4096}};

    const char* tmp = std::getenv("TMPDIR");
    const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/versus_cat-" + std::to_string(getpid()) + ".brush";

    std::printf("%-6s %-12s %9s %13s %8s %23s %13s\n", "mode", "image", "file MiB", "brushconv ms", "cat ms",
                "ratio min/median/max", "peak RSS KiB");
    int made_width = -1;
    int made_height = -1;
    for (const Case& c : cases) {
        if (c.width != made_width || c.height != made_height) {
            make_brush_file(file, c.width, c.height);
            made_width = c.width;
            made_height = c.height;
        }
        const bool pipe = c.mode == "pipe";
        std::vector<const char*> ours = {brushconv, file.c_str(), nullptr};
        if (c.mode == "plain")
            ours = {brushconv, "--plain", file.c_str(), nullptr};
        const std::vector<const char*> cat = {"cat", file.c_str(), nullptr};

        std::vector<double> our_times;
        std::vector<double> cat_times;
        std::vector<double> ratios;
        long peak = 0;
        run_once(ours, pipe);  // warm up both, with the file in the page cache
        run_once(cat, pipe);
        for (int i = 0; i < runs; ++i) {
            const Run mine = run_once(ours, pipe);
            const Run theirs = run_once(cat, pipe);
            our_times.push_back(mine.seconds);
            cat_times.push_back(theirs.seconds);
            ratios.push_back(mine.seconds / theirs.seconds);
            peak = std::max(peak, mine.max_rss_kib);
        }
        const double mib = static_cast<double>((c.width + 15) / 16 * 2) * c.height / (1 << 20);
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string ratio = [&] {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", *std::min_element(ratios.begin(), ratios.end()),
                          median(ratios), *std::max_element(ratios.begin(), ratios.end()));
            return std::string(text);
        }();
        std::printf("%-6s %-12s %9.2f %13.2f %8.2f %23s %13ld\n", c.mode.c_str(), name.c_str(), mib,
                    median(our_times) * 1e3, median(cat_times) * 1e3, ratio.c_str(), peak);
        std::fflush(stdout);
    }
    std::remove(file.c_str());
    return 0;
}
