// The program's server: liblo's error callback, the check that it listens,
// and everything set on it before it serves; the fuzz targets set up
// theirs with it too.
#pragma once

#include <lo/lo.h>

void report_server_error(int number, const char *message, const char *where);
bool is_listening(lo_server server);
void prepare_server(lo_server server);
