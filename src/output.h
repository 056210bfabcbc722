// Every line the program prints while it runs, in one place; the last
// word of a confined process that breaks its rules is unforeseen_call.h's.
// Each goes to standard output, and only while printing is still allowed:
// once the stop has spent its second of restarted writes, nothing more is
// printed, so that an output that does not drain cannot hold the stop.
#pragma once

#include <lo/lo.h>

void print_banner(const char *port);
// A message as it arrived: its path, then a line for each argument.
void print_message(const char *path, const char *types, lo_arg **argv, int argc);
// The outcome of an echo; host or port may be null.
void print_sent_back(const char *host, const char *port);
void print_send_failed();
void print_enough_messages();
void print_no_source();
void print_quit();
void print_opening_failed();
// liblo's error callback's line; message or where may be null.
void print_server_error(int number, const char *message, const char *where);
// The set-up's failures.
void print_no_server_thread();
void print_no_system_poll();
void print_server_thread_not_started();
void print_no_destination();
void print_not_confined(const char *why);
void print_no_interrupt_hook();
