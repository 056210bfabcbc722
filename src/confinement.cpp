#include "confinement.h"

#if OSC_ECHO_CONFINEMENT

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <iterator>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// What both roles do once set up, measured with strace through the whole
// test suite: the game, the hostile peers' rows, every kind of stop.
constexpr int serving_calls[] = {
    // the connections: accept, wait (ppoll where there is no poll, as on
    // arm64), read, echo, close
    SCMP_SYS(accept),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(close),
    // the report lines and the pause; the clocks are mostly read without
    // entering the kernel
    SCMP_SYS(write),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    // the server thread, its memory, its end
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(madvise),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(brk),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    // the signals and the wake of the stop, and abort()'s own signal
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(setitimer),
    SCMP_SYS(getpid),
};

// The initiator's echoes go to "localhost", which the C library looks up
// anew for each of them: it reads the hosts file, and checks whether its
// own settings changed. Its sockets to ask the system which addresses are
// in use can be refused: it then assumes both IPv4 and IPv6.
constexpr int lookup_calls[] = {
    SCMP_SYS(read),
    SCMP_SYS(lseek),
    SCMP_SYS(newfstatat),
};

#if OSC_ECHO_SANITIZED
// The sanitizer runtimes read a new thread's affinity and, to report,
// their suppressions; the leak check at the exit stops the threads from
// a tracer process of its own, which reads the task list (getdents64 in
// later runtimes, as on Debian 13) and the memory map.
constexpr int sanitizer_calls[] = {
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(gettid),
    SCMP_SYS(ptrace),
    SCMP_SYS(wait4),
    SCMP_SYS(getdents),
    SCMP_SYS(getdents64),
    SCMP_SYS(getppid),
};
#endif

bool allow_all(scmp_filter_ctx filter, const int *calls, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        // Negative: a call this architecture does not have.
        if (calls[i] >= 0 && seccomp_rule_add(filter, SCMP_ACT_ALLOW, calls[i], 0) != 0)
            return false;
    }
    return true;
}

// The call, when its argument at that place passes the comparison.
bool allow_if(scmp_filter_ctx filter, int call, scmp_arg_cmp comparison)
{
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, 1, &comparison) == 0;
}

scmp_arg_cmp masked_equal(unsigned int place, scmp_datum_t mask, scmp_datum_t value)
{
    return {place, SCMP_CMP_MASKED_EQ, mask, value};
}

scmp_arg_cmp equal(unsigned int place, scmp_datum_t value)
{
    return {place, SCMP_CMP_EQ, value, 0};
}

// Files only to read: O_RDONLY is 0, and O_CREAT or O_TRUNC would
// create or empty one even so.
scmp_arg_cmp read_only(unsigned int place)
{
    return masked_equal(place, static_cast<scmp_datum_t>(O_ACCMODE | O_CREAT | O_TRUNC), O_RDONLY);
}

bool add_rules(scmp_filter_ctx filter, bool initiator)
{
    const auto own_process = static_cast<scmp_datum_t>(getpid());
    bool added = allow_all(filter, serving_calls, std::size(serving_calls)) &&
                 // Running a program ends the process: nothing foreseen does it.
                 seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(execve), 0) == 0 &&
                 seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(execveat), 0) == 0 &&
                 // Threads, and nothing else. clone3 passes its flags in memory,
                 // which a filter cannot read; on ENOSYS the C library uses clone.
                 allow_if(filter, SCMP_SYS(clone), masked_equal(0, CLONE_THREAD, CLONE_THREAD)) &&
                 seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
                 // Memory for threads and buffers, none of it executable.
                 allow_if(filter, SCMP_SYS(mmap), masked_equal(2, PROT_EXEC, 0)) &&
                 allow_if(filter, SCMP_SYS(mprotect), masked_equal(2, PROT_EXEC, 0)) &&
                 // Connections made non-blocking; not F_SETOWN, which would have
                 // the kernel signal another process.
                 allow_if(filter, SCMP_SYS(fcntl), equal(1, F_GETFL)) &&
                 allow_if(filter, SCMP_SYS(fcntl), equal(1, F_SETFL)) &&
                 // abort() signals its own process; no other.
                 allow_if(filter, SCMP_SYS(tgkill), equal(0, own_process));
#if OSC_ECHO_SANITIZED
    added = added && allow_all(filter, sanitizer_calls, std::size(sanitizer_calls)) &&
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 0) == 0 &&
            allow_if(filter, SCMP_SYS(open), read_only(1)) &&
            allow_if(filter, SCMP_SYS(prctl), equal(0, PR_SET_PTRACER));
#endif
    // The initiator's lookups read files, and so does a sanitizer's runtime.
    if (initiator || OSC_ECHO_SANITIZED != 0) {
        added = added && allow_all(filter, lookup_calls, std::size(lookup_calls)) &&
                allow_if(filter, SCMP_SYS(openat), read_only(2));
    }
    return added;
}

} // namespace

bool confine_process(bool initiator)
{
    // valgrind runs the program on a CPU of its own, whose system calls
    // would go through the filter too; it does not take one.
    if (RUNNING_ON_VALGRIND)
        return true;
    // Without it a filter cannot be loaded unprivileged, and a program run
    // after all could not gain rights through set-user-ID bits.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // A call nobody foresaw fails as a denied one would, so that the
    // library reports it and the process serves on.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr)
        return false;
    const bool confined = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
                          add_rules(filter, initiator) && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return confined;
}

#else

bool confine_process(bool /* initiator */)
{
    return true;
}

#endif
