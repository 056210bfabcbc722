#include "confinement.h"

#if OSC_ECHO_CONFINEMENT

#include "unforeseen_call.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// Who a rule is for: every role, or only a process that reads files (the
// initiator, whose lookups of "localhost" do, and any sanitized build,
// whose runtime does) or only one that does not.
enum class for_whom { all, readers, others };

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
    scmp_datum_t mask_or_value;
    scmp_datum_t value;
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
#if !OSC_ECHO_SANITIZED
    when_bits(CALL(clone), refused, 0, CLONE_THREAD, 0),
#endif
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
#if !OSC_ECHO_SANITIZED
    when_bits(CALL(open), refused, 1, write_or_create, O_RDONLY),
#endif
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
#if OSC_ECHO_SANITIZED
    // The sanitizer runtimes, in the builds for tests only: they read a
    // new thread's affinity and, to report, their suppressions; the leak
    // check at the exit stops the threads from a tracer process of its
    // own, which lists the tasks and reads the map; ThreadSanitizer's own
    // thread sleeps with nanosleep, and refused that it spins.
    always(CALL(nanosleep), allowed),
    always(CALL(sched_getaffinity), allowed),
    always(CALL(sigaltstack), allowed),
    always(CALL(ptrace), allowed),
    always(CALL(wait4), allowed),
    always(CALL(getdents), allowed),
    always(CALL(getdents64), allowed),
    always(CALL(getppid), allowed),
    when_bits(CALL(clone), allowed, 0, CLONE_THREAD, 0),
    when_bits(CALL(open), allowed, 1, write_or_create, O_RDONLY),
    when_equal(CALL(prctl), allowed, 0, PR_SET_PTRACER),
#endif
};

#undef CALL

// Set once, at the start, before the rules are made.
bool reads_files = false;

bool applies(const rule &each)
{
    switch (each.who) {
    case for_whom::all:
        return true;
    case for_whom::readers:
        return reads_files;
    case for_whom::others:
        return !reads_files;
    }
    return false;
}

// The reason, for the line that says the process could not be confined.
char failure[160];
// The operands above, once known.
pid_t confined_process = 0;
int confined_listener = -1;

bool fail(const char *what, int result)
{
    std::snprintf(failure, sizeof failure, "%s: %s", what, std::strerror(-result));
    return false;
}

// libseccomp, opened only by the child that makes the programs: mapped
// into the process, its pages would stay with it for the rest of its life.
struct seccomp_library {
    decltype(&seccomp_init) init;
    decltype(&seccomp_attr_set) attr_set;
    decltype(&seccomp_rule_add_array) rule_add_array;
    decltype(&seccomp_export_bpf) export_bpf;
    decltype(&seccomp_release) release;
};
seccomp_library library;

template <typename Function>
bool find(void *handle, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

bool open_library()
{
    void *handle = dlopen(OSC_ECHO_SECCOMP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return fail("dlopen(" OSC_ECHO_SECCOMP_LIBRARY ")", -ENOENT);
    if (!find(handle, "seccomp_init", library.init) ||
        !find(handle, "seccomp_attr_set", library.attr_set) ||
        !find(handle, "seccomp_rule_add_array", library.rule_add_array) ||
        !find(handle, "seccomp_export_bpf", library.export_bpf) ||
        !find(handle, "seccomp_release", library.release))
        return fail("dlsym(" OSC_ECHO_SECCOMP_LIBRARY ")", -ENOENT);
    return true;
}

bool add_rule(scmp_filter_ctx filter, const rule &each)
{
    // A pseudo-numbered call is one the architecture lacks, or reaches
    // through a multiplexer whose arguments lie in memory (accept through
    // socketcall on i386): no argument of it can be compared, so it is
    // allowed whole where a rule allows it, and its refusals are left out.
    const bool comparable = each.call >= 0;
    if (each.place >= 0 && !comparable && each.action != allowed)
        return true;
    int result = 0;
    if (each.place < 0 || !comparable) {
        result = library.rule_add_array(filter, each.action, each.call, 0, nullptr);
    } else {
        scmp_datum_t operand = each.mask_or_value;
        if (operand == own_process) {
            operand = static_cast<scmp_datum_t>(confined_process);
        } else if (operand == listening_socket) {
            operand = static_cast<scmp_datum_t>(confined_listener);
        }
        const scmp_arg_cmp comparison = {static_cast<unsigned int>(each.place), each.compare,
                                         operand, each.value};
        result = library.rule_add_array(filter, each.action, each.call, 1, &comparison);
    }
    if (result != 0) {
        char what[64];
        std::snprintf(what, sizeof what, "the rule for %s", each.name);
        return fail(what, result);
    }
    return true;
}

// A filter that fails the unforeseen with the given default, with the
// rules or with none; null, the reason set, where it cannot be made.
scmp_filter_ctx make_filter(std::uint32_t default_action, bool with_rules)
{
    scmp_filter_ctx filter = library.init(default_action);
    if (filter == nullptr) {
        fail("seccomp_init", -ENOMEM);
        return nullptr;
    }
    // A call of another ABI (int 0x80 on x86-64, the x32 ABI) is not what
    // the rules were written for: it ends the whole process, not a thread.
    int result = library.attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    bool made = result == 0 || fail("seccomp_attr_set(ACT_BADARCH)", result);
    for (std::size_t i = 0; made && with_rules && i < std::size(rules); ++i) {
        // A rule that says what the default says is there to be read; the
        // library takes none such.
        if (applies(rules[i]) && rules[i].action != default_action)
            made = add_rule(filter, rules[i]);
    }
    if (!made) {
        library.release(filter);
        return nullptr;
    }
    return filter;
}

// The two programs, made by a child process at the start: making them
// takes libseccomp's code and about a hundred kilobytes of its heap for a
// kilobyte of program, which the process would carry for the rest of its
// life.
struct made_programs {
    unsigned short first_length;
    unsigned short rules_length;
    char reason[sizeof failure];
};
made_programs made;
sock_filter first_program[64];
sock_filter rules_program[2048];

bool export_program(scmp_filter_ctx filter, sock_filter *into, std::size_t room,
                    unsigned short &length)
{
    int ends[2];
    if (pipe(ends) != 0)
        return fail("pipe", -errno);
    const int result = library.export_bpf(filter, ends[1]);
    close(ends[1]);
    std::size_t size = 0;
    // Until the end of the program, which is a read of 0: errno says
    // something only of a read that failed.
    for (ssize_t got = 1;
         result == 0 && (got > 0 || (got < 0 && errno == EINTR)) && size < room * sizeof *into;) {
        got = read(ends[0], reinterpret_cast<char *>(into) + size, room * sizeof *into - size);
        size += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    close(ends[0]);
    if (result != 0)
        return fail("seccomp_export_bpf", result);
    if (size == 0 || size % sizeof *into != 0 || size == room * sizeof *into)
        return fail("seccomp_export_bpf", -EMSGSIZE);
    length = static_cast<unsigned short>(size / sizeof *into);
    return true;
}

bool make_and_export(std::uint32_t default_action, bool with_rules, sock_filter *into,
                     std::size_t room, unsigned short &length)
{
    scmp_filter_ctx filter = make_filter(default_action, with_rules);
    const bool exported = filter != nullptr && export_program(filter, into, room, length);
    if (filter != nullptr)
        library.release(filter);
    return exported;
}

bool write_all(int fd, const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool read_all(int fd, void *data, std::size_t size)
{
    auto *bytes = static_cast<char *>(data);
    for (std::size_t done = 0; done < size;) {
        // A Ctrl-C during the set-up cuts calls short: the stop comes after.
        const ssize_t got = read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// In the child: both programs, or the reason, down the pipe.
[[noreturn]] void make_programs_in_child(int to_parent)
{
    failure[0] = '\0';
    const bool made_both = open_library() &&
                           make_and_export(SCMP_ACT_ALLOW, false, first_program,
                                           std::size(first_program), made.first_length) &&
                           make_and_export(unforeseen, true, rules_program,
                                           std::size(rules_program), made.rules_length);
    if (!made_both)
        made.first_length = made.rules_length = 0;
    std::memcpy(made.reason, failure, sizeof failure);
    const bool sent =
        write_all(to_parent, &made, sizeof made) &&
        write_all(to_parent, first_program, made.first_length * sizeof first_program[0]) &&
        write_all(to_parent, rules_program, made.rules_length * sizeof rules_program[0]);
    _exit(sent && made_both ? 0 : 1);
}

bool make_programs()
{
    int ends[2];
    if (pipe(ends) != 0)
        return fail("pipe", -errno);
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        make_programs_in_child(ends[1]);
    }
    close(ends[1]);
    bool received = child > 0 && read_all(ends[0], &made, sizeof made);
    if (received && made.first_length == 0) {
        std::memcpy(failure, made.reason, sizeof failure);
        received = false;
    } else if (received) {
        received = made.first_length <= std::size(first_program) &&
                   made.rules_length <= std::size(rules_program) &&
                   read_all(ends[0], first_program, made.first_length * sizeof first_program[0]) &&
                   read_all(ends[0], rules_program, made.rules_length * sizeof rules_program[0]);
        if (!received)
            fail("the programs' pipe", -EPIPE);
    } else if (child < 0) {
        fail("fork", -errno);
    } else {
        fail("the programs' pipe", -EPIPE);
    }
    close(ends[0]);
    while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return received;
}

// Runs on the thread that made the call, in place of it: the line, then
// the end the process would have had with no handler.
extern "C" void report_unforeseen_call(int signal_number, siginfo_t *info, void * /* context */)
{
    print_unforeseen_call(info->si_syscall, info->si_arch);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
}

bool hook_unforeseen_calls()
{
    struct sigaction action = {};
    action.sa_sigaction = report_unforeseen_call;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0)
        return fail("sigaction(SIGSYS)", -errno);
    return true;
}

bool load(sock_filter *instructions, unsigned short length)
{
    sock_fprog loaded = {length, instructions};
    // Every thread there is takes it, as a sanitizer's runtime may have
    // some of its own.
    const long result =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &loaded);
    if (result != 0)
        return fail("seccomp(SECCOMP_SET_MODE_FILTER)", result < 0 ? -errno : -ESRCH);
    return true;
}

} // namespace

const char *confinement_failure()
{
    return failure;
}

bool begin_confinement(bool initiator, int listening_fd)
{
    confined_process = getpid();
    confined_listener = listening_fd;
    reads_files = initiator || OSC_ECHO_SANITIZED != 0;
    // valgrind runs the program on a CPU of its own, whose system calls
    // would go through the filter too; it does not take one.
    if (RUNNING_ON_VALGRIND)
        return true;
    // Without it a filter cannot be loaded unprivileged, and a program run
    // after all could not gain rights through set-user-ID bits.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail("prctl(PR_SET_NO_NEW_PRIVS)", -errno);
    // The first program allows every call of the program's own ABI: it
    // shows that a filter can be loaded here before anything is announced
    // or sent.
    return make_programs() && load(first_program, made.first_length);
}

bool confine_process()
{
    return RUNNING_ON_VALGRIND ||
           (hook_unforeseen_calls() && load(rules_program, made.rules_length));
}

#else

const char *confinement_failure()
{
    return "";
}

bool begin_confinement(bool /* initiator */, int /* listening_fd */)
{
    return true;
}

bool confine_process()
{
    return true;
}

#endif
