// The kernel-side tie of the editor daemon to the process that started it.
//
// Contract (caller: vexo_lanthor.kernels.process):
//  * arm_parent_death(expected_parent, farewell) installs a handler for
//    PARENT_DEATH_SIGNAL and asks the kernel (Linux's PR_SET_PDEATHSIG) to send
//    that signal to this process when its parent goes away.  The handler runs
//    in whichever thread the kernel picks, without the interpreter's lock, so
//    it acts also while a thread holds that lock in C code for hours.
//  * The kernel sends the signal when the *thread* that forked this process
//    ends, not only when the whole parent process does: an editor may start
//    the daemon from a thread that ends, or end its main thread and run on.
//    The handler therefore looks at getppid(): while it still equals
//    expected_parent, the parent process lives and the signal is ignored;
//    otherwise (the daemon was handed to init or a subreaper) it writes
//    `farewell` to descriptor 1 and ends the process with status 0.
//  * Returns ARMED, UNSUPPORTED (no such call on this platform; nothing was
//    changed) or the negated errno of the failed call.  After ARMED the
//    caller checks getppid() itself once more: a parent that ended before the
//    call sent no signal.
//  * Async-signal-safe: the handler calls getppid, write and _exit only, on
//    data fixed before the signal was enabled.
#pragma once

#include <cstddef>

namespace vexo::process {

constexpr int ARMED = 1;
constexpr int UNSUPPORTED = 0;
// The farewell line is cut to this many bytes.
constexpr std::size_t MAX_FAREWELL = 255;

int arm_parent_death(long expected_parent, const char* farewell, std::size_t length);
// The signal the handler serves (a real-time signal), or 0 where unsupported.
int parent_death_signal();

}  // namespace vexo::process
