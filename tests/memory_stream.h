// Streams for in-process tests: bytes to read, a stream whose reads fail
// part way, a stream whose writes fail as on a full disk, and an output
// captured in memory. How each one is made depends on what the system's C
// library offers (memory_stream.cpp); where it cannot make one, the
// function returns null and the matching why_no_ text says why, for the
// test to skip with.
#ifndef TESTS_MEMORY_STREAM_H
#define TESTS_MEMORY_STREAM_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace memory {

// A read-only stream over a copy of bytes (an empty one included); ftell
// gives the offset of the next byte.
class Input {
public:
    explicit Input(std::string bytes);
    ~Input();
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
    std::string bytes_;  // where the stream reads from, if it reads from memory
    FILE* stream_;
};

// A stream over bytes whose read at offset fail_at fails once with EIO, as
// a flaky device or a retrying pipe writer would; later reads deliver the
// rest. Without fail_at every read past the bytes fails. Lives until closed.
FILE* failing_input(std::string bytes, std::size_t fail_at = std::string::npos);
extern const char* const why_no_failing_input;

// A stream whose every write fails with ENOSPC once it reaches the system,
// as on a full disk. Lives until closed.
FILE* full_output();
extern const char* const why_no_full_output;

// A stream that takes every write but fails with EIO when it is closed, as
// a file on NFS may report a failed write only then.
FILE* output_failing_at_close();
extern const char* const why_no_output_failing_at_close;

// Everything written to get(), as a string once the stream is flushed.
class Output {
public:
    Output();
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    FILE* get() const { return stream_; }
    std::string text();

private:
    char* buffer_ = nullptr;  // where the stream writes to, if it writes to memory
    std::size_t size_ = 0;
    FILE* stream_;
};

}  // namespace memory

#endif
