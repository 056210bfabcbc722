// The server's two message methods, echo and quit, in the library's shape.
#pragma once

#include <lo/lo.h>

int handle_echo(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                void *user_data);
int handle_quit(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                void *user_data);
