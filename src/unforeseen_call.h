// The last line of a process that made a system call its confinement's
// rules do not name.
#pragma once

// From a signal handler: the call's number and seccomp's architecture.
void print_unforeseen_call(int number, unsigned int architecture);
