// Process control shared by the entry and its tests: the error callback and
// the guards the process sets up before it serves.
#pragma once

#include <lo/lo.h>

void report_server_error(int number, const char *message, const char *where);
const char *text_or_none(const char *text);
void guard_standard_descriptors();
void raise_descriptor_limit();
bool is_listening(lo_server server);
void tune_listening_socket(lo_server server);
void prepare_server(lo_server server);
