#include "pass/file_pass.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <omp.h>

#include "common.h"
#include "checks/library_guard.h"
#include "pass/account.h"
#include "pass/chunked_read.h"
#include "pass/contiguous_read.h"
#include "pass/pass_report.h"
#include "pass/pass_state.h"
#include "pass/worker_team.h"

FilePass::FilePass(const SnapshotFile &file, uint64_t n, uint64_t first, uint64_t count,
                   float *table, int threads, uint64_t span_entries, WholeCheck check_whole)
    : state_(std::make_unique<PassState>(file, n, first, count, table, threads, span_entries,
                                         check_whole))
{
}

FilePass::~FilePass() = default;

void FilePass::run(const std::function<void()> &plan_fields)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point planned;
    check_team_starts(state_->threads);
    active_pass = state_.get();
#pragma omp parallel num_threads(state_->threads)
#pragma omp master
    {
        Set_Fatal_Prelude(fatal_prelude);
        set_crash_prelude(crash_prelude);
        plan_fields();
        planned = Clock::now();
        wait_for_workers();
        retire_fields(*state_, N_TRACER_FIELDS - 1);
        set_crash_prelude(nullptr);
        Set_Fatal_Prelude(nullptr);
    }
    active_pass = nullptr;
    // For the benchmark: how much of the pass the main thread's part takes
    // (opening, checking, mapping and handing out every field), where the
    // workers may wait for it.
    if (getenv("TRACER_PASS_TIMES") != nullptr) {
        const std::chrono::duration<double> pass = Clock::now() - start, main = planned - start;
        fprintf(stderr, "pass over %s: %.6f s, the main thread's part %.6f s\n",
                state_->file.name, pass.count(), main.count());
    }
}

void FilePass::begin_field(int j)
{
    PassState &pass = *state_;
    retire_fields(pass, j - 1);
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    work.values = pass.table + static_cast<uint64_t>(j) * pass.count;
    work.unfinished = 0;
    work.done = false;
    work.planned = false;
    field_name_line(j, work.name_line);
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
