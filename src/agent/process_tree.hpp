#pragma once
// The processes below one process, as /proc tells. Both the agent supervisor
// and the desktop program take a process tree down with this; it needs none
// of the program's libraries, so the supervisor stays a small executable.
#include <sys/types.h>

#include <optional>
#include <vector>

namespace quarn_desktop::agent {

// Every process below `root` that has not ended (zombies are left out:
// they wait only for their reaper), parents before their children.
std::vector<pid_t> live_descendants(pid_t root);

// Sends SIGKILL to every live process below `root`, and scans again until a
// scan finds none: a process that forked before its kill is found in the
// next round. Gives up after about two seconds of rounds, for a process that
// cannot die at once (one stuck in the kernel).
void kill_descendants(pid_t root);

// The wait status of `pid` once it has ended and waits, a zombie, for
// `parent` to reap it; nothing while it runs, or when it is no such child of
// `parent`. Asked while `parent` lives, the pid cannot stand for another
// process.
std::optional<int> unreaped_exit_status(pid_t pid, pid_t parent);

}  // namespace quarn_desktop::agent
