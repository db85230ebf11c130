// The parent of confined children, which puts their pending files in place:
// a single run's -o, with its one child, and the batch, with one worker per
// file. It holds the signals that would end it, starts the children, waits
// for them with those signals let in, says whether a stop signal came, and
// drops every child still running. What a child does, and what its end
// means for its file, are the caller's. Where processes fork (POSIX).
#ifndef CONVERTER_SUPERVISOR_H
#define CONVERTER_SUPERVISOR_H

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <csignal>
#include <vector>

#include "output.h"

// What the supervisor holds, from before its first pending file exists:
// every signal whose default action ends a process, and SIGCHLD, blocked
// and taken in at set places only (a wait, a look), so that none falls
// between a look and a wait or while a child is forked.
struct supervisor {
    sigset_t ending;
    sigset_t held;     // ending and SIGCHLD
    sigset_t before;   // the mask before
    sigset_t waiting;  // before, the held ones let in
    struct sigaction child_before;  // SIGCHLD's action before
    long parent;                    // this process, which its children end with
};

// Holds the signals, and has every child's end waited for, never reaped
// unseen: a SIGCHLD the process was started with ignored would let the
// system reap a child, and its status would be lost.
void supervisor_hold(supervisor* held);

// Gives back what supervisor_hold took, where no child was started.
void supervisor_release(const supervisor& held);

// Each of the ending signals that was not ignored is caught from here on,
// for once: a stop. The same signal again takes its default action, and
// one ignored stays ignored (which drops one held meanwhile, as ignoring
// does). A child started before this keeps the handlers it had.
void supervisor_catch_stop(const supervisor& held);

// The stop signal caught, or 0.
int supervisor_stop_signal();

// Takes in a stop signal held since the last look, if there is one.
void supervisor_look(const supervisor& held);

// The signals a child starts with: the supervisor's, held, so that only
// the parent takes a stop (a fault of the child's own is never held); or,
// for a child that goes on as the process would have, SIGCHLD's action and
// the mask as they were before supervisor_hold. Either way the child has
// the stop signals' handlers that the parent had at the fork.
enum class child_signals { held, as_started };

// Forks a child, which ends with its parent. Returns the child's id in the
// parent, 0 in the child, or -1 with errno set.
long supervisor_start(const supervisor& held, child_signals signals);

// The id of a child that has ended (child, or any with -1), its wait
// status in *status; 0 while none has; -1 when there is none to wait for.
long supervisor_reap(long child, int* status);

// Sleeps until a child ends, a stop signal comes, one of fds has something
// to read, or milliseconds pass (-1: no limit, with fds empty where the
// system has no ppoll); not at all once a stop signal came.
void supervisor_sleep(const supervisor& held, const std::vector<int>& fds, int milliseconds);

// Ends the child at once (SIGKILL); its end is still to be reaped.
void supervisor_end(long child);

// A running child and its pending file.
struct supervised_child {
    long id;
    output_pending* pending;
};

// Ends every child given (SIGKILL), waits for each, and abandons its file.
void supervisor_drop(const std::vector<supervised_child>& children);
#endif

#endif
