// Times brushconv against cat on the same brush files: the time to read the
// input once is the least any converter can take. Makes its own files of
// random pixels, runs the two commands alternately with standard output on
// /dev/null, and prints the median wall time of each, their ratio, and the
// converter's peak resident memory.
//
//   versus_cat BRUSHCONV [RUNS] [WIDTHxHEIGHT ...]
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

struct Size {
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
void make_brush_file(const std::string& path, Size size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        die(path);
    const unsigned char header[16] = {1, 0,
                                      static_cast<unsigned char>(size.width >> 8),
                                      static_cast<unsigned char>(size.width & 0xff),
                                      static_cast<unsigned char>(size.height >> 8),
                                      static_cast<unsigned char>(size.height & 0xff)};
    std::fwrite(header, 1, sizeof header, file);
    std::uint64_t left = static_cast<std::uint64_t>((size.width + 15) / 16) * 2 * static_cast<std::uint64_t>(size.height);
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

Run run_once(const char* program, const std::string& file)
{
    const double start = now();
    const pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        execlp(program, program, file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0)
        die("wait4");
    const double seconds = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "versus_cat: %s %s failed\n", program, file.c_str());
        std::exit(2);
    }
    return {seconds, usage.ru_maxrss};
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
        std::fprintf(stderr, "usage: versus_cat BRUSHCONV [RUNS] [WIDTHxHEIGHT ...]\n");
        return 2;
    }
    const char* brushconv = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::vector<Size> sizes;
    for (int i = 3; i < argc; ++i) {
        Size size{};
        if (std::sscanf(argv[i], "%dx%d", &size.width, &size.height) != 2) {
            std::fprintf(stderr, "versus_cat: not a size: %s\n", argv[i]);
            return 2;
        }
        sizes.push_back(size);
    }
    if (sizes.empty())
        sizes = {{16384, 16384}, {65535, 2048}, {65535, 16}, {8, 65535}, {16, 16}, {65535, 65535}};

    const char* tmp = std::getenv("TMPDIR");
    const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/versus_cat-" + std::to_string(getpid()) + ".brush";

    std::printf("%-13s %10s %12s %10s %7s %13s\n", "image", "file MiB", "brushconv ms", "cat ms", "ratio", "peak RSS KiB");
    for (const Size size : sizes) {
        make_brush_file(file, size);
        std::vector<double> converter;
        std::vector<double> cat;
        long peak = 0;
        run_once(brushconv, file);  // warm up both, with the file in the page cache
        run_once("cat", file);
        for (int i = 0; i < runs; ++i) {
            const Run ours = run_once(brushconv, file);
            converter.push_back(ours.seconds);
            peak = std::max(peak, ours.max_rss_kib);
            cat.push_back(run_once("cat", file).seconds);
        }
        const double ours = median(converter);
        const double theirs = median(cat);
        const double mib = static_cast<double>((size.width + 15) / 16 * 2) * size.height / (1 << 20);
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        std::printf("%-13s %10.2f %12.2f %10.2f %7.2f %13ld\n", name.c_str(), mib, ours * 1e3, theirs * 1e3,
                    ours / theirs, peak);
        std::fflush(stdout);
        std::remove(file.c_str());
    }
    return 0;
}
