// Streams for in-process tests: bytes to read, a stream whose reads fail
// part way, and an output captured in memory.
#ifndef TESTS_MEMORY_STREAM_H
#define TESTS_MEMORY_STREAM_H

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace memory {

// A read-only stream over a copy of bytes (an empty one included).
class Input {
public:
    explicit Input(std::string bytes) : bytes_(std::move(bytes))
    {
        stream_ = bytes_.empty() ? std::fopen("/dev/null", "rb") : fmemopen(bytes_.data(), bytes_.size(), "rb");
    }
    ~Input()
    {
        if (stream_)
            std::fclose(stream_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    FILE* get() const { return stream_; }
    // For code that closes the stream itself.
    FILE* release()
    {
        FILE* stream = stream_;
        stream_ = nullptr;
        return stream;
    }

private:
    std::string bytes_;
    FILE* stream_;
};

// A stream over bytes whose read at offset fail_at fails once with EIO, as
// a flaky device or a retrying pipe writer would; later reads deliver the
// rest. Without fail_at every read past the bytes fails. Lives until closed.
inline FILE* failing_input(std::string bytes, std::size_t fail_at = std::string::npos)
{
    struct state {
        std::string bytes;
        std::size_t fail_at;  // where reads fail
        bool once;            // and whether only the first of them does
        bool failed;
        std::size_t at;
    };
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
        auto* s = static_cast<state*>(cookie);
        if (s->at == s->fail_at && !(s->once && s->failed)) {
            s->failed = true;
            errno = EIO;
            return -1;
        }
        std::size_t n = std::min(size, s->bytes.size() - s->at);
        if (s->at < s->fail_at)
            n = std::min(n, s->fail_at - s->at);
        std::memcpy(buffer, s->bytes.data() + s->at, n);
        s->at += n;
        return static_cast<ssize_t>(n);
    };
    functions.close = [](void* cookie) {
        delete static_cast<state*>(cookie);
        return 0;
    };
    const bool once = fail_at != std::string::npos;
    const std::size_t where = once ? fail_at : bytes.size();
    return fopencookie(new state{std::move(bytes), where, once, false, 0}, "rb", functions);
}

// Everything written to get(), as a string once the stream is flushed.
class Output {
public:
    Output() : stream_(open_memstream(&buffer_, &size_)) {}
    ~Output()
    {
        std::fclose(stream_);
        std::free(buffer_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    FILE* get() const { return stream_; }
    std::string text()
    {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    FILE* stream_;
};

}  // namespace memory

#endif
