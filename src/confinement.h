// Once set up, the process confines itself to the system calls that
// serving, printing and the stop need, so that a peer who exploits a fault
// in the OSC library gets a process that can do little else.
#pragma once

// True when the process is confined, or when this build or system has no
// confinement; false when it should be and could not be.
bool confine_process(bool initiator);
