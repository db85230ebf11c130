// A time limit on each test of a program that runs the code under test in
// its own process (the viewer loader, the Qt plugin), as the command's
// runner has one on the command: a decoder that never ends would otherwise
// hang the test, and the whole run with it. Past the limit the program
// names the test, ends a child it was waiting for, and exits with a
// failure.
#ifndef TESTS_TIME_LIMIT_H
#define TESTS_TIME_LIMIT_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace time_limit {

// Written by the signal handler, so made ready before the test starts.
inline char overdue[512];
inline std::size_t overdue_length = 0;
// A child the running test waits for, ended with it; 0 for none.
inline volatile sig_atomic_t child = 0;

inline void on_alarm(int)
{
    // Only calls that are safe in a signal handler.
    if (child > 0)
        kill(static_cast<pid_t>(child), SIGKILL);
    if (write(STDERR_FILENO, overdue, overdue_length) < 0) {
        // Nothing more can be said.
    }
    _exit(1);
}

class per_test : public testing::EmptyTestEventListener {
public:
    explicit per_test(unsigned seconds) : seconds_(seconds) {}

    void OnTestStart(const testing::TestInfo& test) override
    {
        std::snprintf(overdue, sizeof overdue, "[  TIMEOUT ] %s.%s did not end within %u seconds\n",
                      test.test_suite_name(), test.name(), seconds_);
        overdue_length = std::strlen(overdue);
        child = 0;
        alarm(seconds_);
    }

    void OnTestEnd(const testing::TestInfo&) override
    {
        alarm(0);
        child = 0;
    }

private:
    unsigned seconds_;
};

// From main(), after testing::InitGoogleTest.
inline void install(unsigned seconds)
{
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    testing::UnitTest::GetInstance()->listeners().Append(new per_test(seconds));
}

}  // namespace time_limit

#endif
