// Once set up, the process confines itself to the system calls that
// serving, printing and the stop need, so that a peer who exploits a fault
// in the OSC library gets a process that can do little else.
#pragma once

// At the start, before the process announces or sends anything: makes the
// role's rules for the server listening on listening_fd, and shows that a
// filter can be loaded here; from then on a call of another ABI ends the
// process. True where it could, or where this build or system has no
// confinement.
bool begin_confinement(bool initiator, int listening_fd);
// The rules themselves, once set up; true as above.
bool confine_process();
// Why a step failed: the call and its error.
const char *confinement_failure();
