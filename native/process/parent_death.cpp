// See parent_death.hpp.
#include "process/parent_death.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace vexo::process {

#if defined(__linux__)

namespace {

// Written once, before the signal is enabled; read only by the handler.
volatile pid_t expected_parent_pid = 0;
char farewell_text[MAX_FAREWELL + 1];
volatile std::size_t farewell_length = 0;

extern "C" void on_parent_death(int) {
    const int saved = errno;
    if (getppid() != expected_parent_pid) {
        if (farewell_length > 0) {
            // Nothing to do about a failed write: the process ends either way.
            [[maybe_unused]] const ssize_t written = write(1, farewell_text, farewell_length);
        }
        _exit(0);
    }
    // A thread of the parent ended while the parent runs on.
    errno = saved;
}

}  // namespace

int parent_death_signal() {
    // Real-time signals are never merged or sent by the terminal, and no library of ours uses this one.
    return SIGRTMAX - 1;
}

int arm_parent_death(long expected_parent, const char* farewell, std::size_t length) {
    const std::size_t kept = length < MAX_FAREWELL ? length : MAX_FAREWELL;
    std::memcpy(farewell_text, farewell, kept);
    farewell_length = kept;
    expected_parent_pid = static_cast<pid_t>(expected_parent);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_parent_death;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const int signal_number = parent_death_signal();
    if (sigaction(signal_number, &action, nullptr) != 0) return -errno;
    // The handler is in place before the kernel may send the signal.
    if (prctl(PR_SET_PDEATHSIG, signal_number, 0, 0, 0) != 0) return -errno;
    return ARMED;
}

#else

int parent_death_signal() { return 0; }

int arm_parent_death(long, const char*, std::size_t) { return UNSUPPORTED; }

#endif

}  // namespace vexo::process
