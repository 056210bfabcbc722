// The confinement's rules: every system call the confined process makes,
// and what becomes of it. Data only; confinement.cpp loads them.
//
// What the loader does with the rows, besides adding them:
// - it takes only the rows for this process (for_whom);
// - a row whose action is the filter's default is left out, for libseccomp
//   takes none such: clone3's "absent" row in the sanitized builds, whose
//   default is "absent" too, is there only to be read;
// - a call an architecture reaches through a multiplexer whose arguments
//   lie in memory (socketcall on i386, for accept) cannot have an
//   argument compared: its rows that allow are taken as allowing the call
//   whole, and its other compared rows are left out;
// - own_process and listening_socket are replaced by the process's id and
//   the server's listening socket, known only once set up.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

// Who a rule is for, the one way rows are chosen: every process; only a
// process that reads files (the initiator, whose lookups of "localhost"
// do, and any sanitized build, whose runtime does) or only one that does
// not; only the sanitized builds, for tests, or only the others.
enum class for_whom { all, readers, others, sanitized, plain };

// One rule: what happens to a call, always or when one argument compares
// as given. A call this architecture lacks has a pseudo-number that the
// library maps to what it has instead (socketcall on i386, for one) or
// leaves out.
struct rule {
    const char *name;
    int call;
    std::uint32_t action;
    for_whom who;
    int place; // the argument compared, -1 for none
    scmp_compare compare;
    // As libseccomp's scmp_arg_cmp has them: the value the argument is
    // compared with, or, for SCMP_CMP_MASKED_EQ, the mask (datum_a) and
    // the value the masked argument must equal (datum_b).
    scmp_datum_t datum_a;
    scmp_datum_t datum_b;
};

constexpr std::uint32_t allowed = SCMP_ACT_ALLOW;
constexpr std::uint32_t refused = SCMP_ACT_ERRNO(EPERM);
// What the kernel says of a call it does not have: the C library then
// falls back to an older one, as it does from clone3 to clone. Only for
// the calls known to be retried so.
constexpr std::uint32_t absent = SCMP_ACT_ERRNO(ENOSYS);
constexpr std::uint32_t fatal = SCMP_ACT_KILL_PROCESS;
// Any other call ends the process with a line that names it: answered
// with an error, it would leave the C library carrying on degraded. The
// sanitized builds, for tests only, answer ENOSYS: their leak check's
// tracer cannot take the handler.
constexpr std::uint32_t unforeseen = OSC_ECHO_SANITIZED != 0 ? absent : SCMP_ACT_TRAP;
// Operands known only when the rules are made: the process's own id, for
// tgkill, and the server's listening socket, for accept.
constexpr scmp_datum_t own_process = ~scmp_datum_t{0};
constexpr scmp_datum_t listening_socket = ~scmp_datum_t{1};

#define CALL(name) #name, SCMP_SYS(name)

constexpr rule always(const char *name, int call, std::uint32_t action,
                      for_whom who = for_whom::all)
{
    return {name, call, action, who, -1, SCMP_CMP_EQ, 0, 0};
}

constexpr rule when_equal(const char *name, int call, std::uint32_t action, int place,
                          scmp_datum_t value, for_whom who = for_whom::all)
{
    return {name, call, action, who, place, SCMP_CMP_EQ, value, 0};
}

constexpr rule when_other(const char *name, int call, std::uint32_t action, int place,
                          scmp_datum_t value, for_whom who = for_whom::all)
{
    return {name, call, action, who, place, SCMP_CMP_NE, value, 0};
}

constexpr rule when_above(const char *name, int call, std::uint32_t action, int place,
                          scmp_datum_t value, for_whom who = for_whom::all)
{
    return {name, call, action, who, place, SCMP_CMP_GT, value, 0};
}

constexpr rule when_bits(const char *name, int call, std::uint32_t action, int place,
                         scmp_datum_t mask, scmp_datum_t value, for_whom who = for_whom::all)
{
    return {name, call, action, who, place, SCMP_CMP_MASKED_EQ, mask, value};
}

constexpr scmp_datum_t write_or_create = O_ACCMODE | O_CREAT | O_TRUNC;

// Every call the confined process makes, on every architecture it is
// confined on (docs/security.md says how the table was found). Calls named
// twice are the same call under its 64-bit and 32-bit names.
constexpr rule rules[] = {
    // the connections: accept (on the server's socket alone), wait, read,
    // echo, close
    when_equal(CALL(accept), allowed, 0, listening_socket),
    when_other(CALL(accept), refused, 0, listening_socket),
    always(CALL(poll), allowed),
    always(CALL(ppoll), allowed), // where there is no poll, as on arm64
    always(CALL(ppoll_time64), allowed),
    always(CALL(recvfrom), allowed),
    always(CALL(recv), allowed), // armhf
    always(CALL(sendto), allowed),
    always(CALL(send), allowed), // armhf
    always(CALL(close), allowed),
    // made non-blocking; not F_SETOWN, which would have the kernel signal
    // another process
    when_equal(CALL(fcntl), allowed, 1, F_GETFL),
    when_equal(CALL(fcntl), allowed, 1, F_SETFL),
    when_equal(CALL(fcntl64), allowed, 1, F_GETFL),
    when_equal(CALL(fcntl64), allowed, 1, F_SETFL),
    // the report lines, and a sanitizer's or the C library's own message
    // before it aborts: both calls reach standard output and error, and
    // are refused any other descriptor, standard input too
    when_equal(CALL(write), allowed, 0, STDOUT_FILENO),
    when_equal(CALL(write), allowed, 0, STDERR_FILENO),
    when_equal(CALL(write), refused, 0, STDIN_FILENO),
    when_above(CALL(write), refused, 0, STDERR_FILENO),
    when_equal(CALL(writev), allowed, 0, STDOUT_FILENO),
    when_equal(CALL(writev), allowed, 0, STDERR_FILENO),
    when_equal(CALL(writev), refused, 0, STDIN_FILENO),
    when_above(CALL(writev), refused, 0, STDERR_FILENO),
    // the pause, and the clocks where they are not read without the kernel
    always(CALL(clock_nanosleep), allowed),
    always(CALL(clock_nanosleep_time64), allowed),
    always(CALL(clock_gettime), allowed),
    always(CALL(clock_gettime64), allowed),
    always(CALL(gettimeofday), allowed),
    // the server thread, and nothing but threads; clone3 passes its flags
    // in memory, where a filter cannot read them
    when_bits(CALL(clone), allowed, 0, CLONE_THREAD, CLONE_THREAD),
    when_bits(CALL(clone), refused, 0, CLONE_THREAD, 0, for_whom::plain),
    always(CALL(clone3), absent),
    always(CALL(futex), allowed),
    always(CALL(futex_time64), allowed),
    always(CALL(set_robust_list), allowed),
    always(CALL(rseq), allowed),
    always(CALL(gettid), allowed),
    always(CALL(exit), allowed),
    always(CALL(exit_group), allowed),
    // memory for threads and buffers, none of it executable
    when_bits(CALL(mmap), allowed, 2, PROT_EXEC, 0),
    when_bits(CALL(mmap), refused, 2, PROT_EXEC, PROT_EXEC),
    when_bits(CALL(mmap2), allowed, 2, PROT_EXEC, 0),
    when_bits(CALL(mmap2), refused, 2, PROT_EXEC, PROT_EXEC),
    when_bits(CALL(mprotect), allowed, 2, PROT_EXEC, 0),
    when_bits(CALL(mprotect), refused, 2, PROT_EXEC, PROT_EXEC),
    always(CALL(munmap), allowed),
    always(CALL(mremap), allowed),
    always(CALL(madvise), allowed),
    always(CALL(brk), allowed),
    // the signals, the stop's wake, and abort(), which signals only its
    // own process
    always(CALL(rt_sigaction), allowed),
    always(CALL(rt_sigprocmask), allowed),
    always(CALL(rt_sigreturn), allowed),
    always(CALL(sigreturn), allowed), // 32-bit arm, for handlers without SA_SIGINFO
    always(CALL(restart_syscall), allowed),
    always(CALL(setitimer), allowed),
    always(CALL(getpid), allowed),
    when_equal(CALL(tgkill), allowed, 0, own_process),
    when_other(CALL(tgkill), refused, 0, own_process),
    // running a program ends the process: nothing foreseen does it
    always(CALL(execve), fatal),
    always(CALL(execveat), fatal),
    // no connection out, no file written
    always(CALL(socket), refused),
    always(CALL(socketpair), refused),
    always(CALL(connect), refused),
    always(CALL(bind), refused),
    always(CALL(listen), refused),
    always(CALL(creat), refused),
    when_bits(CALL(openat), allowed, 2, write_or_create, O_RDONLY, for_whom::readers),
    when_bits(CALL(openat), refused, 2, write_or_create, O_RDONLY, for_whom::others),
    when_bits(CALL(openat), refused, 2, O_ACCMODE, O_WRONLY),
    when_bits(CALL(openat), refused, 2, O_ACCMODE, O_RDWR),
    when_bits(CALL(openat), refused, 2, O_CREAT, O_CREAT),
    when_bits(CALL(openat), refused, 2, O_TRUNC, O_TRUNC),
    when_bits(CALL(open), refused, 1, O_ACCMODE, O_WRONLY),
    when_bits(CALL(open), refused, 1, O_ACCMODE, O_RDWR),
    when_bits(CALL(open), refused, 1, O_CREAT, O_CREAT),
    when_bits(CALL(open), refused, 1, O_TRUNC, O_TRUNC),
    when_bits(CALL(open), refused, 1, write_or_create, O_RDONLY, for_whom::plain),
    // the initiator's echoes go to "localhost", which the C library looks
    // up anew for each: it reads the hosts file and checks whether its
    // settings changed (its sockets to ask which addresses are in use are
    // refused: it then assumes both IPv4 and IPv6)
    always(CALL(read), allowed, for_whom::readers),
    always(CALL(lseek), allowed, for_whom::readers),
    always(CALL(_llseek), allowed, for_whom::readers),
    always(CALL(newfstatat), allowed, for_whom::readers),
    always(CALL(fstat), allowed, for_whom::readers), // Debian 13's C library on arm64
    always(CALL(fstatat64), allowed, for_whom::readers),
    always(CALL(fstat64), allowed, for_whom::readers),
    always(CALL(statx), allowed, for_whom::readers),
    // The sanitizer runtimes, in the builds for tests only: they read a
    // new thread's affinity and, to report, their suppressions; the leak
    // check at the exit stops the threads from a tracer process of its
    // own, which lists the tasks and reads the map; ThreadSanitizer's own
    // thread sleeps with nanosleep, and refused that it spins.
    always(CALL(nanosleep), allowed, for_whom::sanitized),
    always(CALL(sched_getaffinity), allowed, for_whom::sanitized),
    always(CALL(sigaltstack), allowed, for_whom::sanitized),
    always(CALL(ptrace), allowed, for_whom::sanitized),
    always(CALL(wait4), allowed, for_whom::sanitized),
    always(CALL(getdents), allowed, for_whom::sanitized),
    always(CALL(getdents64), allowed, for_whom::sanitized),
    always(CALL(getppid), allowed, for_whom::sanitized),
    when_bits(CALL(clone), allowed, 0, CLONE_THREAD, 0, for_whom::sanitized),
    when_bits(CALL(open), allowed, 1, write_or_create, O_RDONLY, for_whom::sanitized),
    when_equal(CALL(prctl), allowed, 0, PR_SET_PTRACER, for_whom::sanitized),
};

#undef CALL
