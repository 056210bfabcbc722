// Text that a peer chose, printed so that it cannot end a line or drive a
// terminal. Well-formed UTF-8 without control characters is printed as it
// is. Each byte of a control character (C0, DEL, C1, the line and paragraph
// separators, the bidirectional controls) or of what is not UTF-8 is
// printed as \xHH, and a backslash before an x, another backslash or an
// escaped byte is doubled, so that the form reads back unambiguously.
#pragma once

#include <cstddef>

#include <lo/lo.h>

bool needs_escape(const char *text, std::size_t size);
void print_escaped(const char *text, std::size_t size);
void print_peer_text(const char *text);
// An argument as liblo prints it, its text escaped where it needs it.
void print_argument(char type, lo_arg *argument);
