// The floor of a process per file: COUNT times, a fork whose child only
// _exits, and a wait for it. bench/batch_cpu sets the batch's CPU per file
// beside this one's.
//
//   fork_floor COUNT
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
    for (long i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        if (child < 0 || waitpid(child, nullptr, 0) != child) {
            std::perror("fork_floor");
            return 1;
        }
    }
    return 0;
}
