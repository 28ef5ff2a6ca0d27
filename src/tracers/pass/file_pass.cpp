#include "pass/file_pass.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <omp.h>

#include "base/float_environment.h"
#include "checks/library_guard.h"
#include "pass/account.h"
#include "pass/chunked_read.h"
#include "pass/contiguous_read.h"
#include "pass/pass_report.h"
#include "pass/pass_state.h"
#include "pass/worker_team.h"

FilePass::FilePass(const SnapshotFile &file, const std::vector<std::string> &names, uint64_t n,
                   uint64_t first, uint64_t count, const std::vector<unsigned char *> &values,
                   const std::vector<ValueType> &types, const std::vector<uint64_t> &columns,
                   int threads, uint64_t span_entries, WholeCheck check_whole, bool echo,
                   ReadRoom &room, const StopAsk &stop)
    : state_(std::make_unique<PassState>(file, names, n, first, count, values, types, columns,
                                         threads,
                                         span_entries, check_whole, echo, room, stop))
{
}

FilePass::~FilePass() = default;

void FilePass::run(const std::function<void()> &plan_fields)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point planned;
    check_team_starts(state_->threads);
    // No exception may leave the team's region: the main thread keeps what
    // it caught there, and throws it once the workers are done.
    std::optional<ReadFailure> failure;
    std::exception_ptr other;
    active_pass = state_.get();
    note_team_started();
#pragma omp parallel num_threads(state_->threads)
    {
        // Every thread of the team works in the default environment,
        // whatever a plugin set for it, and has its own back once the team
        // is done.
        const FloatEnvironment own;
        use_default_float_environment();
#pragma omp master
        {
            set_crash_prelude(crash_prelude);
            try {
                try {
                    plan_fields();
                    planned = Clock::now();
                    wait_for_workers();
                    retire_fields(*state_, static_cast<int>(state_->names.size()) - 1);
                } catch (ReadFailure &caught) {
                    stop_after(*state_, caught);
                    failure = std::move(caught);
                }
            } catch (ReadFailure &earlier) {  // a worker's fault before the main thread's
                failure = std::move(earlier);
            } catch (...) {
                wait_for_workers();
                other = std::current_exception();
            }
            set_crash_prelude(nullptr);
        }
        // No thread takes its own environment back while a task may run.
#pragma omp barrier
    }
    active_pass = nullptr;
    // Asked to stop, a pass has skipped work: whatever else it met, it ends so.
    if (state_->stop.token.stop_requested())
        throw ReadStopped{};
    if (failure)
        throw std::move(*failure);
    if (other)
        std::rethrow_exception(other);
    // For the benchmark: how much of the pass the main thread's part takes
    // (opening, checking, mapping and handing out every field), where the
    // workers may wait for it.
    if (getenv("TRACER_PASS_TIMES") != nullptr) {
        const std::chrono::duration<double> pass = Clock::now() - start, main = planned - start;
        fprintf(stderr, "pass over %s: %.6f s, the main thread's part %.6f s\n",
                state_->file.name, pass.count(), main.count());
    }
}

bool stopping(PassState &pass)
{
    // The poll is the main thread's alone: it may call into its host (the
    // Python module takes the GIL there).
    if (pass.stop.poll && omp_get_thread_num() == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= pass.next_poll) {
            pass.next_poll = now + std::chrono::milliseconds(20);
            pass.stop.poll();
        }
    }
    return pass.stop.token.stop_requested();
}

void FilePass::begin_field(int j)
{
    PassState &pass = *state_;
    if (stopping(pass))
        throw ReadStopped{};
    retire_fields(pass, j - 1);
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    work.values = pass.values[static_cast<size_t>(j)];
    work.type = pass.types[static_cast<size_t>(j)];
    work.width = values_an_entry(pass.columns[static_cast<size_t>(j)]);
    work.first = pass.first * work.width;  // a dataspace counts its values in 64 bits
    work.end = (pass.first + pass.count) * work.width;
    work.unfinished = 0;
    work.done = false;
    work.planned = false;
    field_name_line(j, pass.names[static_cast<size_t>(j)].c_str(), work.name_line);
    begin_work(work);  // the main thread's part
    pass.current = j;
}

void FilePass::read(hid_t dataset, const OwnReadPlan &plan, StoredField stored)
{
    PassState &pass = *state_;
    const int j = pass.current;
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    work.plan = plan;
    work.stored = std::move(stored);
    if (work.stored.layout == H5D_CONTIGUOUS && plan.own) {
        read_contiguous(pass, j);
        return;
    }
    read_chunked(pass, j, dataset);
    // The library reads the field once its chunks are known to be whole.
    if (!plan.own)
        report_fault_of(pass, j);
}

void FilePass::end_field()
{
    PassState &pass = *state_;
    FieldWork &work = pass.fields[static_cast<size_t>(pass.current.load())];
    work.planned = true;
    finish_work(pass, work);
}
