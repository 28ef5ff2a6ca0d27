#pragma once

// Reads both tracer snapshots of the working directory, reporting as it goes,
// and reserves particle storage for the tracers. Returns 23.0.
double read_input();
