// The guards the process sets up before it serves: standard descriptors
// that are open, and as many descriptors as the system allows.
#pragma once

void guard_standard_descriptors();
void raise_descriptor_limit();
