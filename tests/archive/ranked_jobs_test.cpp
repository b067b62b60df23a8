// The worker pool of extraction and updates: which worker takes which jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "archive/ranked_jobs.hpp"

namespace kestro::archive {
namespace {

// Jobs of one group (a folder) go to one worker, so no two workers make files
// in one folder at once; a group of more than a few hundred jobs is shared.
TEST(RunRankedJobs, EachWorkerTakesWholeGroupsAndAHugeGroupIsShared) {
    std::vector<std::uint32_t> groups;
    for (std::uint32_t g = 0; g < 60; ++g) groups.insert(groups.end(), 1 + (g * 37) % 90, g);
    groups.insert(groups.end(), 3000, 60);
    std::vector<std::size_t> ranks(groups.size());
    for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
    std::vector<std::atomic<int>> runs(ranks.size());
    std::vector<unsigned> worker_of(ranks.size(), 0);
    // The huge group's jobs wait until a second worker is in it too, which only
    // happens when the group is split into several runs.
    std::mutex lock;
    std::set<unsigned> in_huge_group;
    auto failure = run_ranked_jobs(
        ranks, 8,
        [&](std::size_t job, unsigned worker) -> std::expected<void, std::string> {
            ++runs[job];
            worker_of[job] = worker;
            if (groups[job] == 60) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                for (;;) {
                    {
                        std::lock_guard held(lock);
                        in_huge_group.insert(worker);
                        if (in_huge_group.size() > 1) break;
                    }
                    if (std::chrono::steady_clock::now() > deadline) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            return {};
        },
        0, groups);
    EXPECT_FALSE(failure);
    std::map<std::uint32_t, std::set<unsigned>> workers_of_group;
    for (std::size_t job = 0; job < ranks.size(); ++job) {
        EXPECT_EQ(runs[job], 1) << job;
        workers_of_group[groups[job]].insert(worker_of[job]);
    }
    for (std::uint32_t g = 0; g < 60; ++g) EXPECT_EQ(workers_of_group[g].size(), 1u) << "group " << g;
    EXPECT_GT(workers_of_group[60].size(), 1u) << "3000 jobs of one group are not left to one worker";
}

}  // namespace
}  // namespace kestro::archive
