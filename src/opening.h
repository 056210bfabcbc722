// The initiator's opening message to the listener.
#pragma once

#include <lo/lo.h>

bool send_opening_message(lo_server server);
