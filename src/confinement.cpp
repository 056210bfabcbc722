// Confines the process, once set up, to the system calls its rules
// (confinement_rules.h) name: makes the filters in a child, loads them,
// and reports a call the rules do not foresee.
#include "confinement.h"

#if OSC_ECHO_CONFINEMENT

#include "confinement_rules.h"
#include "unforeseen_call.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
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
    case for_whom::sanitized:
        return OSC_ECHO_SANITIZED != 0;
    case for_whom::plain:
        return OSC_ECHO_SANITIZED == 0;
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
        scmp_datum_t operand = each.datum_a;
        if (operand == own_process) {
            operand = static_cast<scmp_datum_t>(confined_process);
        } else if (operand == listening_socket) {
            operand = static_cast<scmp_datum_t>(confined_listener);
        }
        const scmp_arg_cmp comparison = {static_cast<unsigned int>(each.place), each.compare,
                                         operand, each.datum_b};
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

// Sends (to_fd) or receives size bytes whole: a Ctrl-C during the set-up
// cuts calls short, and the stop comes after.
bool move_all(int fd, void *data, std::size_t size, bool to_fd)
{
    auto *bytes = static_cast<char *>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t moved =
            to_fd ? write(fd, bytes + done, size - done) : read(fd, bytes + done, size - done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return false;
        done += static_cast<std::size_t>(moved);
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
        move_all(to_parent, &made, sizeof made, true) &&
        move_all(to_parent, first_program, made.first_length * sizeof first_program[0], true) &&
        move_all(to_parent, rules_program, made.rules_length * sizeof rules_program[0], true);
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
    bool received = child > 0 && move_all(ends[0], &made, sizeof made, false);
    if (received && made.first_length == 0) {
        std::memcpy(failure, made.reason, sizeof failure);
        received = false;
    } else if (received) {
        received =
            made.first_length <= std::size(first_program) &&
            made.rules_length <= std::size(rules_program) &&
            move_all(ends[0], first_program, made.first_length * sizeof first_program[0], false) &&
            move_all(ends[0], rules_program, made.rules_length * sizeof rules_program[0], false);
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
