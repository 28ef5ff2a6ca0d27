#include "pass/worker_team.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "base/read_failure.h"

int workers_for(uint64_t bytes, int threads)
{
    // A MiB (stored, or read into the table) is worth a worker's wake-up.
    constexpr uint64_t bytes_a_worker = uint64_t{1} << 20;
    const uint64_t useful = std::max<uint64_t>(1, bytes / bytes_a_worker);
    return static_cast<int>(std::min<uint64_t>(useful, static_cast<uint64_t>(threads)));
}
// A stack size as GNU OpenMP reads OMP_STACKSIZE: blanks around a decimal
// number (strtoul's), then one of B, K, M or G in either case (K where
// none); false for anything else, which the runtime refuses.
static bool parse_stack_bytes(const char *setting, size_t *bytes)
{
    while (isspace(static_cast<unsigned char>(*setting)))
        setting++;
    if (*setting == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long number = strtoul(setting, &end, 10);
    if (errno != 0 || end == setting)
        return false;
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    int shift = 10;
    if (*end != '\0') {
        switch (tolower(static_cast<unsigned char>(*end))) {
        case 'b': shift = 0; break;
        case 'k': shift = 10; break;
        case 'm': shift = 20; break;
        case 'g': shift = 30; break;
        default: return false;
        }
        for (end++; isspace(static_cast<unsigned char>(*end));)
            end++;
        if (*end != '\0')
            return false;
    }
    if (((number << shift) >> shift) != number)
        return false;
    *bytes = number << shift;
    return true;
}

// The stack size the OpenMP runtime gives its threads: the first of its
// settings that it takes, else the system's default (0).
static size_t worker_stack_bytes()
{
    size_t bytes = 0;
    for (const char *name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"})
        if (const char *setting = getenv(name); setting != nullptr && parse_stack_bytes(setting, &bytes))
            return bytes;
    return 0;
}

extern "C" void *idle_thread(void *) { return nullptr; }

// The process in which this thread last ran a team (0: none).
static thread_local pid_t team_process = 0;

void note_team_started() { team_process = getpid(); }

bool team_left_behind() { return team_process != 0 && team_process != getpid(); }

// The runtime keeps a team's threads for the next teams: only the threads
// beyond the largest team so far are tried.
void check_team_starts(int threads)
{
    static int started = 1;
    if (threads <= started)
        return;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (const size_t stack = worker_stack_bytes(); stack > 0)
        pthread_attr_setstacksize(&attributes, stack);
    std::vector<pthread_t> probes(static_cast<size_t>(threads - started));
    int error = 0;
    size_t made = 0;
    while (made < probes.size() &&
           (error = pthread_create(&probes[made], &attributes, idle_thread, nullptr)) == 0)
        made++;
    for (size_t k = 0; k < made; k++)
        pthread_join(probes[k], nullptr);
    pthread_attr_destroy(&attributes);
    Require(error == 0, "Can't start %d worker threads: %s (%zu of them could be; "
           "OMP_NUM_THREADS sets fewer)", threads, strerror(error), started + made);
    started = threads;
}
