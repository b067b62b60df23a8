// Runs independent jobs on several threads where each job's failure has a rank (an
// archive entry's index) and the lowest-ranked failure is the one reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestro::archive {

struct RankedFailure {
    std::size_t rank = 0;
    std::string message;
};

// Runs `work(job, worker)` for job = 0 .. ranks.size()-1, taken in that order by up to
// `threads` workers (the calling thread is worker 0; `worker` < threads, so per-worker
// buffers can be indexed by it). The first `one_by_one` jobs are taken one at a time,
// the rest in runs of neighbours, so that each worker keeps to one stretch of them:
// with `groups` (one per job; a folder's number, say) a run is a whole stretch of
// one group (up to a few hundred jobs), else 16 jobs.
// Once a job has failed, jobs ranked above it are not started; jobs ranked below still
// run, since one of them may fail lower. Returns the lowest-ranked failure. An
// exception thrown by `work` counts as that job's failure; a thread that cannot be
// started only means fewer workers.
[[nodiscard]] std::optional<RankedFailure> run_ranked_jobs(
    const std::vector<std::size_t>& ranks, unsigned threads,
    const std::function<std::expected<void, std::string>(std::size_t job, unsigned worker)>& work,
    std::size_t one_by_one = 0, const std::vector<std::uint32_t>& groups = {});

// Worker threads for `files` file jobs that read or write `bytes` in all: at most one
// per core, and fewer for small amounts, where starting threads costs more than it saves.
[[nodiscard]] unsigned file_job_threads(std::size_t files, std::uint64_t bytes);

}  // namespace kestro::archive
