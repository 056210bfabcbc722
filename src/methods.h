// The server's message methods, and the initiator's opening message.
#pragma once

#include <lo/lo.h>

int handle_echo(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                void *user_data);
int handle_quit(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                void *user_data);
bool send_opening_message(lo_server server);
