// A shared counter hands out jobs; the lowest failed rank is kept under a lock.
#include "archive/ranked_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/process_resources.hpp"

namespace kestro::archive {

namespace {

// Jobs after the one-by-one ones go out in runs this long, or by group: files
// made in one folder by one thread go much faster than by several at once (they
// contend for the folder), and a run of a huge folder still ends somewhere.
constexpr std::size_t kRunLength = 16;
constexpr std::size_t kMaxGroupRun = 512;
// Below these amounts per thread, another thread costs more than it saves.
constexpr std::uint64_t kBytesPerThread = 2 * 1024 * 1024;
constexpr std::size_t kFilesPerThread = 16;

}  // namespace

unsigned file_job_threads(std::size_t files, std::uint64_t bytes) {
    const unsigned cores = platform::usable_cores();
    const std::uint64_t by_size = std::max<std::uint64_t>(1 + bytes / kBytesPerThread, 1 + files / kFilesPerThread);
    return static_cast<unsigned>(std::min<std::uint64_t>({cores, by_size, std::max<std::size_t>(files, 1)}));
}

std::optional<RankedFailure> run_ranked_jobs(
    const std::vector<std::size_t>& ranks, unsigned threads,
    const std::function<std::expected<void, std::string>(std::size_t job, unsigned worker)>& work,
    std::size_t one_by_one, const std::vector<std::uint32_t>& groups) {
    // Where the run starting at each job ends, when runs follow groups.
    std::vector<std::size_t> run_end;
    if (!groups.empty()) {
        run_end.resize(ranks.size());
        std::size_t end = ranks.size();
        for (std::size_t job = ranks.size(); job-- > 0;) {
            if (job + 1 < ranks.size() && groups[job + 1] != groups[job]) end = job + 1;
            run_end[job] = std::min(end, job + kMaxGroupRun);
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed_rank{std::numeric_limits<std::size_t>::max()};
    std::mutex lock;
    std::optional<RankedFailure> failure;

    auto run_one = [&](std::size_t job, unsigned worker) {
        if (ranks[job] > failed_rank.load(std::memory_order_relaxed)) return;
        std::expected<void, std::string> done;
        try {
            done = work(job, worker);
        } catch (const std::exception& e) {
            done = std::unexpected(std::string(e.what()));
        }
        if (done) return;
        const std::scoped_lock held(lock);
        if (!failure || ranks[job] < failure->rank) {
            failure = RankedFailure{ranks[job], std::move(done.error())};
            failed_rank.store(ranks[job], std::memory_order_relaxed);
        }
    };
    auto run = [&](unsigned worker) {
        for (;;) {
            std::size_t first = next.load(std::memory_order_relaxed);
            std::size_t end = 0;
            do {
                if (first >= ranks.size()) return;
                end = first < one_by_one ? first + 1
                      : run_end.empty()  ? std::min(first + kRunLength, ranks.size())
                                         : run_end[first];
            } while (!next.compare_exchange_weak(first, end, std::memory_order_relaxed));
            for (std::size_t job = first; job < end; ++job) run_one(job, worker);
        }
    };

    const unsigned wanted = std::max(1u, static_cast<unsigned>(std::min<std::size_t>(threads, ranks.size())));
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(wanted - 1);
        for (unsigned w = 1; w < wanted; ++w) helpers.emplace_back(run, w);
    } catch (const std::exception&) {
        // Out of threads or memory: the workers already started and this one do the rest.
    }
    run(0);
    for (auto& t : helpers) t.join();
    return failure;
}

}  // namespace kestro::archive
