// The program's server: liblo's error callback, the check that it listens,
// what is set on it before it serves, and its methods; the fuzz targets
// set up theirs with it too.
#pragma once

#include <lo/lo.h>

void report_server_error(int number, const char *message, const char *where);
bool is_listening(lo_server server);
// Its listening socket's options and backlog, and no queue for bundles.
void prepare_server(lo_server server);
// The quit and echo methods, behind one that tells the waits of every
// message read.
void add_methods(lo_server server);
