// The per-tracer fields of a snapshot file, in the order they are read.
#pragma once

#include <array>

struct TracerField {
    char Name[20];  // dataset name in the file's root group
};

constexpr int N_TRACER_FIELDS = 12;

constexpr std::array<TracerField, N_TRACER_FIELDS> TRACER_FIELDS = {{
    {"xcoord"}, {"ycoord"}, {"zcoord"},
    {"xvelocity"}, {"yvelocity"}, {"zvelocity"},
    {"density"}, {"temperature"}, {"mach"},
    {"B"}, {"div_v"}, {"rot_v"},
}};

constexpr const char *FIRST_SNAPSHOT = "tracers_015_0.h5";
constexpr const char *SECOND_SNAPSHOT = "tracers_016_0.h5";
