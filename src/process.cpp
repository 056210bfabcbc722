// The process guards: standard descriptors that are open, and the
// descriptor limit raised to the hard one.
#include "process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// Started with standard input or output closed, the process would hand
// those numbers to its listening socket and connections, and its report
// lines would go into a client's stream.
void guard_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0)
            return;
    }
}

// Every connection takes a descriptor, and the library misbehaves when it
// runs out of them, so allow as many as the system lets this process have.
void raise_descriptor_limit()
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
