// Process control shared by the entry and its tests.
#pragma once

#include <lo/lo.h>

void report_server_error(int number, const char *message, const char *where);
void reply_without_delay(lo_server server);
