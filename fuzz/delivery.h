// Whether the kernel has handed over everything the process's own TCP
// connections carry. The peers and the server share the process, so each
// end can be read beside the other.
#pragma once

// True once every byte sent on a connection within the process has
// reached the other end, every end's close or reset has reached its
// other end, and every peer not yet accepted is in the listening queue
// with its bytes there too.
bool fuzz_delivered();
// Once, before any input: the socket that asks the kernel of the ends the
// process does not hold, kept open for the process's life.
void fuzz_delivery_begin();
// Before the process closes its end of a connection: once closed, the end
// is no longer the process's to read, yet its close or reset may still be
// on its way to an end the server has not accepted, which fuzz_delivered
// then waits for too.
void fuzz_closing(int fd);
// Each input starts with no closes on their way.
void fuzz_forget_closes();
