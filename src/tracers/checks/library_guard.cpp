#include "checks/library_guard.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

namespace {

constexpr int GUARDED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The report is composed when the guard is armed: the handler may only write.
// It is split around the signal's name, which only the handler knows.
char report_head[2048], report_tail[1024];
size_t report_head_length, report_tail_length;
volatile sig_atomic_t armed;
// The thread that armed the guard: a fault on another (a worker decoding
// beside a library call) is the program's own.
volatile pid_t armed_thread;

// What each signal did before the guard was installed: the default action,
// or the MPI library's own handler in an MPI job.
struct sigaction previous_actions[std::size(GUARDED_SIGNALS)];

bool (*volatile crash_prelude)();

// Room for the handler when the crash is a stack overflow.
alignas(16) char signal_stack[64 * 1024];

const char *signal_name(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    default: return "a fatal signal";
    }
}


// Whether memory is short now: a crash after an allocation of the library's
// failed (an address-space limit reached, say) is no sign of damage. Safe in
// a signal handler: 64 MiB of address space are mapped, never touched, and
// given back at once.
bool memory_short()
{
    constexpr size_t probe_bytes = size_t{64} << 20;
    void *probe = mmap(nullptr, probe_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED)
        return true;
    munmap(probe, probe_bytes);
    return false;
}

extern "C" void on_fatal_signal(int signal)
{
    if (!armed || static_cast<pid_t>(syscall(SYS_gettid)) != armed_thread) {
        // Not the library's: what the signal did before, as if we were not here.
        for (size_t k = 0; k < std::size(GUARDED_SIGNALS); k++)
            if (GUARDED_SIGNALS[k] == signal)
                sigaction(signal, &previous_actions[k], nullptr);
        raise(signal);  // delivered as the handler returns
        return;
    }
    if (bool (*prelude)() = crash_prelude; prelude != nullptr && prelude())
        _exit(1);
    // Composed here, on the signal stack, and written in one call.
    static constexpr char or_memory[] = ", or memory ran out";
    char report[sizeof report_head + sizeof report_tail + 64];
    size_t length = 0;
    const auto add = [&](const char *text, size_t bytes) {
        memcpy(report + length, text, bytes);
        length += bytes;
    };
    add(report_head, report_head_length);
    const char *name = signal_name(signal);
    add(name, strlen(name));
    add(report_tail, report_tail_length);
    if (memory_short())
        add(or_memory, sizeof or_memory - 1);
    add("\n\n", 2);
    Write_Whole(STDERR_FILENO, report, length);
    _exit(1);
}

// The host's signal stack, given back with its handlers.
stack_t previous_stack;
bool installed;

void install_handlers()
{
    stack_t stack = {};
    stack.ss_sp = signal_stack;
    stack.ss_size = sizeof signal_stack;
    sigaltstack(&stack, &previous_stack);

    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t k = 0; k < std::size(GUARDED_SIGNALS); k++)
        sigaction(GUARDED_SIGNALS[k], &action, &previous_actions[k]);
    installed = true;
}

void remove_handlers()
{
    for (size_t k = 0; k < std::size(GUARDED_SIGNALS); k++)
        sigaction(GUARDED_SIGNALS[k], &previous_actions[k], nullptr);
    sigaltstack(&previous_stack, nullptr);
    installed = false;
}

// snprintf's length, bounded by the buffer it wrote into.
size_t written_length(int length, size_t capacity)
{
    if (length < 0)
        return 0;
    return static_cast<size_t>(length) < capacity ? static_cast<size_t>(length) : capacity - 1;
}

}  // namespace

void arm_library_guard(const char *func, const char *file, int line, const char *step,
                       const char *file_name, const char *field)
{
    if (!installed)
        install_handlers();

    fflush(stdout);

    const int head = snprintf(report_head, sizeof report_head,
                              REPORT_HEADER_FORMAT "The HDF5 library crashed with ",
                              ThisTask.Rank, file, func, line);
    report_head_length = written_length(head, sizeof report_head);

    char subject[512];
    if (field != nullptr)
        snprintf(subject, sizeof subject, "dataset \"%s\" in snapshot file \"%s\"", field,
                 file_name);
    else
        snprintf(subject, sizeof subject, "snapshot file \"%s\"", file_name);
    const int tail = snprintf(report_tail, sizeof report_tail,
                              " while %s %s: the file is damaged", step, subject);
    report_tail_length = written_length(tail, sizeof report_tail);

    armed_thread = static_cast<pid_t>(syscall(SYS_gettid));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void set_crash_prelude(bool (*prelude)()) { crash_prelude = prelude; }

LibraryGuardScope::LibraryGuardScope() : installed_here_(!installed)
{
    if (installed_here_)
        install_handlers();
}

LibraryGuardScope::~LibraryGuardScope()
{
    disarm_library_guard();
    if (installed_here_)
        remove_handlers();
}

void disarm_library_guard()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
