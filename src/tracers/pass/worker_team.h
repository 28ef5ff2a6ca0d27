// The worker team of a pass: how many workers a table is worth, and that
// the OpenMP runtime can start them. On the main thread, before the team's
// region.
#pragma once

#include <cstdint>

// The workers worth starting for a table of `bytes`, at most `threads`: one
// a MiB.
int workers_for(uint64_t bytes, int threads);

// Starts (and ends) the threads that a team of `threads` adds to the
// largest so far, with the stacks that the OpenMP runtime gives them: where
// there is no room for them, fails the read rather than ending in the
// runtime's bare line.
void check_team_starts(int threads);

// The OpenMP runtime keeps the threads of a thread's team for its next
// regions. In a child of fork they are gone, and GNU's runtime would wait
// for them for ever: a thread that ran a team in another process must
// leave the next to a thread of its own. Both on the thread of the region.
void note_team_started();
bool team_left_behind();
