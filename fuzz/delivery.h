// Whether the kernel has handed over everything the process's own TCP
// connections carry. The peers and the server share the process, so each
// end can be read beside the other.
#pragma once

// True once every byte sent on a connection within the process has
// reached the other end, every end's close or reset has reached its
// other end, and every peer not yet accepted is in the listening queue
// with its bytes there too.
bool fuzz_delivered();
