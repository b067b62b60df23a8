// A shared counter hands out jobs; the lowest failed rank is kept under a lock.
#include "install/ranked_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace kestro::install {

// Runs job i with rank ranks[i] and returns the failure of lowest rank, whatever the timing. With
// ranks 0, 1, 2 and job 2 failing first, jobs 0 and 1 still run, and a failure of job 1 replaces
// it. Between equal ranks, the first one recorded stays.
std::optional<RankedFailure> run_ranked_jobs(
    const std::vector<std::size_t>& ranks, unsigned threads,
    const std::function<std::expected<void, std::string>(std::size_t job, unsigned worker)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed_rank{std::numeric_limits<std::size_t>::max()};
    std::mutex lock;
    std::optional<RankedFailure> failure;

    auto run = [&](unsigned worker) {
        for (;;) {
            const std::size_t job = next.fetch_add(1, std::memory_order_relaxed);
            if (job >= ranks.size()) return;
            // A stale value here is only ever too high, so it costs a needless run and never skips
            // a job that matters; the comparison under the lock decides.
            if (ranks[job] > failed_rank.load(std::memory_order_relaxed)) continue;
            std::expected<void, std::string> done;
            // An exception leaving a thread's function would end the program.
            try {
                done = work(job, worker);
            } catch (const std::exception& e) {
                done = std::unexpected(std::string(e.what()));
            }
            if (done) continue;
            const std::scoped_lock held(lock);
            if (!failure || ranks[job] < failure->rank) {
                failure = RankedFailure{ranks[job], std::move(done.error())};
                failed_rank.store(ranks[job], std::memory_order_relaxed);
            }
        }
    };

    // At least 1, so `wanted - 1` cannot wrap when there are no jobs or `threads` is 0; 8 threads
    // for 3 jobs give 3 workers, two of them helpers.
    const unsigned wanted = std::max(1u, static_cast<unsigned>(std::min<std::size_t>(threads, ranks.size())));
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(wanted - 1);
        for (unsigned w = 1; w < wanted; ++w) helpers.emplace_back(run, w);
    } catch (const std::exception&) {
        // Out of threads or memory: the workers already started and this one do the rest.
    }
    run(0);
    // The helpers use this function's locals by reference, so they must end before it returns;
    // after that `failure` needs no lock.
    for (auto& t : helpers) t.join();
    return failure;
}

}  // namespace kestro::install
