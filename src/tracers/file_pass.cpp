/*
 * Drives one pass over a file's fields from the master thread of an OpenMP team. run calls
 * plan_fields inside the parallel region, and that callback takes each field through begin_field,
 * read and end_field, which share the pass state and its current field.
 */
#include "file_pass.h"

#include <memory>

#include <omp.h>

#include "../common.h"
#include "account.h"
#include "library_guard.h"
#include "pass_state.h"
#include "worker_team.h"

FilePass::FilePass(const SnapshotFile &file, uint64_t n, uint64_t first, uint64_t count,
                   float *table, int threads, uint64_t piece_entries, WholeCheck check_whole)
    : state_(std::make_unique<State>(file, n, first, count, table, threads, piece_entries,
                                     check_whole))
{
}

FilePass::~FilePass() = default;

void FilePass::run(const std::function<void()> &plan_fields)
{
    check_team_starts(state_->threads);
    active_pass = state_.get();
#pragma omp parallel num_threads(state_->threads)
#pragma omp master
    {
        // Both preludes stay installed until report_faults has returned, and come off in reverse
        // order.
        Set_Fatal_Prelude(fatal_prelude);
        set_crash_prelude(crash_prelude);
        plan_fields();
        report_faults(*state_);
        set_crash_prelude(nullptr);
        Set_Fatal_Prelude(nullptr);
    }
    // The parallel region ends in a barrier, so the team's work is finished before the pointer is
    // cleared.
    active_pass = nullptr;
}

void FilePass::begin_field(int j)
{
    State &pass = *state_;
    if (pass.fault.seen())
        report_faults(pass);
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    work.values = pass.table + static_cast<uint64_t>(j) * pass.count;
    // This first hold is matched by the let_go in end_field.
    work.holds = 1;
    field_name_line(j, work.name_line);
    // Cleared before current moves on, so the new index does not appear beside the previous
    // field's true.
    pass.current_read = false;
    pass.current = j;
}

void FilePass::read(hid_t dataset, const OwnReadPlan &plan, const StoredField &stored)
{
    State &pass = *state_;
    const int j = pass.current;
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    work.plan = plan;
    work.stored = stored;
    if (stored.layout == H5D_CONTIGUOUS && plan.own) {
        read_contiguous(pass, j);
        return;
    }
    read_chunked(pass, j, dataset);
    // The library reads the field once its chunks are known to be whole.
    if (!plan.own)
        report_faults(pass);
}

void FilePass::end_field()
{
    State &pass = *state_;
    let_go(pass, pass.fields[static_cast<size_t>(pass.current.load())]);
    pass.current_read = true;
}
