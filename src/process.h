// Process control shared by the entry and its tests.
#pragma once

void report_server_error(int number, const char *message, const char *where);
