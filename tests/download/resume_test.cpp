// Downloads that survive interruption, against a loopback server that serves
// ranges: drops resumed within a call, partial files continued by the next call
// or started over, the mirror continuing the primary's file, and cancel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "crypto/sha256.hpp"
#include "download/download.hpp"
#include "download/resume_record.hpp"
#include "support/range_server.hpp"
#include "support/small_volume.hpp"
#include "support/test_support.hpp"

namespace kestro::download {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::RangeServer;

// Letters from `base` on; the shift every 251 bytes keeps short periods from repeating.
std::string letters(std::size_t size, char base = 'a') {
    // Multiplying by 7, which shares no factor with 26, walks through the whole alphabet before a
    // letter repeats. At i = 251 the extra term turns 1757 % 26 = 15 into 16, so the letter is 'q'
    // where the plain pattern gives 'p', and bytes written at a wrong offset show up in a
    // comparison.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(base + (i * 7 + i / 251) % 26);
    return s;
}

// Reference digest, taken over the complete string in one update, for comparison with the digest a
// download reports.
std::string digest_of(const std::string& data) {
    crypto::Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hex();
}

// 614400 bytes. Must stay above kDrop, which reads its size during initialisation and comes to
// 245760 bytes (240 KiB), leaving 368640 to fetch.
const std::string kBody = letters(600 * 1024);
const std::size_t kDrop = kBody.size() * 4 / 10;
// continue_any_source stays at its default here; the mirror test sets it both ways on a copy.
const DownloadOptions kResumable{.limits = {.head = 5s, .read = 5s}, .resumable = true, .hash = true};

struct Progress {
    std::uint64_t downloaded;
    std::uint64_t total;
};

// Calls within one test share the destination, the cancel flag and the list of reports, so a
// second fetch meets whatever the first left on disk.
class Resume : public ::testing::Test {
protected:
    std::expected<DownloadResult, std::string> fetch(RangeServer& server, const DownloadOptions& options = kResumable) {
        return download_file(server.url(), destination_, cancel_, callback(), options);
    }
    ProgressCallback callback() {
        // Reports pile up across calls until reports_ is cleared; the speed is dropped because it
        // depends on timing.
        return [this](std::uint64_t d, std::uint64_t t, double) { reports_.push_back({d, t}); };
    }
    // A first call that fails with its partial file kept (the answer drops at 40 %
    // and the resume is refused); the server then answers normally.
    void leave_partial(RangeServer& server) {
        // Needs a server set up with drop_after = kDrop and a later_status of 503. It returns void
        // because the ASSERT macros require that, and it leaves two entries in the server's log.
        auto first = fetch(server);
        ASSERT_FALSE(first);
        // The 503 in the message proves that the resume was tried and refused; a plain drop would
        // end in a read error instead.
        ASSERT_EQ(first.error(), "Download from " + server.url() + " returned HTTP 503 Service Unavailable");
        ASSERT_EQ(fs::file_size(destination_), kDrop);
        ASSERT_TRUE(read_resume_record(destination_));
        server.heal();
        // Without this, the first report seen after the next call would still be one from the
        // failed call.
        reports_.clear();
    }

    // Must be declared before destination_, whose initialiser uses it.
    test::TempDir dir_;
    fs::path destination_ = dir_ / "downloads" / "archive.zip";
    std::atomic<bool> cancel_{false};
    std::vector<Progress> reports_;
};

TEST_F(Resume, ADroppedConnectionIsResumedWithOneRangeRequestAndTheBytesAddUpOnce) {
    RangeServer server({.body = kBody, .drop_after = kDrop});
    auto result = fetch(server);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(destination_), kBody);
    EXPECT_EQ(result->sha256, digest_of(kBody)) << "hashed while written, across the resume";
    auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].range, "");
    EXPECT_EQ(log[1].range, fmt::format("bytes={}-", kDrop));
    // If-Range carries the validator of the first answer, so a server whose file has changed sends
    // the whole new file instead of a part that does not fit.
    EXPECT_EQ(log[1].if_range, "\"v1\"");
    EXPECT_EQ(log[1].status, 206);
    // 245760 bytes before the drop plus 368640 after it: nothing was sent twice.
    EXPECT_EQ(server.body_bytes_served(), kBody.size());
    EXPECT_FALSE(fs::exists(resume_record_path(destination_))) << "no record once complete";
    // The bar never goes back and the total stays the whole length.
    for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_GE(reports_[i].downloaded, reports_[i - 1].downloaded);
    // The 206 carries just the remaining 368640 bytes, so taking the total from that body's length
    // would fail here.
    for (const auto& r : reports_) EXPECT_EQ(r.total, kBody.size());
    EXPECT_EQ(reports_.back().downloaded, kBody.size());
}

TEST_F(Resume, ABodyThatStallsIsResumedAfterTheReadTimeout) {
    RangeServer server({.body = kBody, .hold_at = kDrop});
    DownloadOptions options = kResumable;
    // The stall ends only through this limit, so a short one spares the test the 5 s wait of
    // kResumable.
    options.limits.read = 300ms;
    auto result = fetch(server, options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(destination_), kBody);
    auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].range, fmt::format("bytes={}-", kDrop));
    EXPECT_EQ(log[1].status, 206);
}

TEST_F(Resume, ThreeResumesWithinACallThenTheFailureCountsAndThePartialFileStays) {
    constexpr std::size_t kPiece = 64 * 1024;
    // Four answers in a row break off after 64 KiB, one more than the three resumes a call makes.
    RangeServer server({.body = kBody, .drop_after = kPiece, .drops = 4});
    auto result = fetch(server);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to read download stream: ")) << result.error();
    auto log = server.log();
    ASSERT_EQ(log.size(), 4u) << "the first request and three resumes";
    // The third resume starts at 196608, and the 64 KiB it still delivers are kept too, giving a
    // file of 262144 bytes.
    EXPECT_EQ(log[3].range, fmt::format("bytes={}-", 3 * kPiece));
    EXPECT_EQ(fs::file_size(destination_), 4 * kPiece);
    auto record = read_resume_record(destination_);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (ResumeRecord{server.url(), "\"v1\"", kBody.size()}));
}

TEST_F(Resume, TheNextCallContinuesThePartialFileAndTheBarContinuesWhereItStopped) {
    RangeServer server({.body = kBody, .drop_after = kDrop, .later_status = 503});
    leave_partial(server);
    auto result = fetch(server);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(destination_), kBody);
    EXPECT_EQ(result->resumed_from, kDrop);
    EXPECT_EQ(result->sha256, digest_of(kBody)) << "the present part is hashed first";
    auto log = server.log();
    EXPECT_EQ(log.back().range, fmt::format("bytes={}-", kDrop));
    EXPECT_EQ(log.back().status, 206);
    ASSERT_FALSE(reports_.empty());
    // A report follows newly received bytes, so even the first must exceed 245760; a bar
    // restarting from zero would begin below that.
    EXPECT_GT(reports_.front().downloaded, kDrop);
    EXPECT_EQ(reports_.front().total, kBody.size());
}

TEST_F(Resume, APartialFileThatCannotBeContinuedIsStartedOver) {
    // Capitals never occur in kBody, so a single byte left over from the old partial file breaks
    // the comparison.
    const std::string changed = letters(kBody.size() + 100, 'A');
    // 122880 bytes, less than the 245760 already on disk, so the requested range starts past the
    // end.
    const std::string shorter = letters(kDrop / 2, 'A');
    struct Case {
        const char* name;
        bool ranges;
        std::string body;  // served to the second call
        std::string etag;
        std::vector<int> statuses;  // of the second call's requests
    };
    // The last case keeps the validator "v1": If-Range still matches, the range itself is judged
    // and gets 416, and a second request has to fetch the whole. With "v2" the mismatch gives a
    // 200 straight away.
    const std::vector<Case> cases = {
        {"validator changed", true, changed, "\"v2\"", {200}},
        {"ranges ignored", false, kBody, "\"v1\"", {200}},
        {"range past the end", true, shorter, "\"v1\"", {416, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "downloads");
        RangeServer server({.body = kBody, .ranges = c.ranges, .drop_after = kDrop, .later_status = 503});
        leave_partial(server);
        server.replace(c.body, c.etag);
        auto result = fetch(server);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(destination_), c.body);
        EXPECT_EQ(result->resumed_from, 0u);
        EXPECT_EQ(result->sha256, digest_of(c.body));
        auto log = server.log();
        std::vector<int> statuses;
        // Entries 0 and 1 belong to leave_partial: the dropped answer and the 503.
        for (std::size_t i = 2; i < log.size(); ++i) statuses.push_back(log[i].status);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_FALSE(fs::exists(resume_record_path(destination_)));
    }
}

TEST_F(Resume, A206ThatIsNotExactlyTheRestDropsThePartialFileAndTheWholeIsFetchedOnce) {
    struct Case {
        const char* name;
        std::size_t range_length;
        std::size_t range_surplus;
    };
    // Each case bends one property of the 206 and leaves the other at zero. Simply appended, the
    // short part would end the file at 245860 bytes and the surplus would take it to 1662976,
    // instead of 614400.
    const std::vector<Case> cases = {
        {"only the next 100 bytes", 100, 0},
        {"1 MB more than its Content-Range states", 0, 1024 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "downloads");
        RangeServer server({.body = kBody,
                            .drop_after = kDrop,
                            .later_status = 503,
                            .range_length = c.range_length,
                            .range_surplus = c.range_surplus});
        leave_partial(server);
        auto result = fetch(server);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(fs::file_size(destination_), kBody.size());
        // Compared as a bool, so a mismatch does not print two bodies of 600 KiB.
        EXPECT_TRUE(test::read_file(destination_) == kBody);
        EXPECT_EQ(result->resumed_from, 0u);
        EXPECT_EQ(result->sha256, digest_of(kBody));
        auto log = server.log();
        // In order: the dropped answer, the 503, the 206 that does not fit, and the 200 with the
        // whole body.
        ASSERT_EQ(log.size(), 4u) << "the range refused, then one request for the whole";
        EXPECT_EQ(log[2].status, 206);
        EXPECT_EQ(log[3].range, "");
        EXPECT_EQ(log[3].status, 200);
        EXPECT_FALSE(fs::exists(resume_record_path(destination_)));
    }
}

TEST_F(Resume, CancelDeletesThePartialFileAndItsRecord) {
    RangeServer server({.body = kBody, .drop_after = kDrop, .later_status = 503});
    leave_partial(server);
    // The flag is raised from inside the first progress report, so the cancel arrives while the
    // transfer is running. Unlike a failure, which keeps the partial file and record for later, it
    // removes both.
    auto result = download_file(
        server.url(), destination_, cancel_, [&](std::uint64_t, std::uint64_t, double) { cancel_ = true; }, kResumable);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_FALSE(fs::exists(destination_));
    EXPECT_FALSE(fs::exists(resume_record_path(destination_)));
}

TEST_F(Resume, WithoutResumeAFailureKeepsNoRecordAndTheNextCallStartsAfresh) {
    RangeServer server({.body = kBody, .drop_after = kDrop});
    // Copies just the time limits, so resumable and hash fall back to their defaults.
    auto first = fetch(server, DownloadOptions{.limits = kResumable.limits});
    ASSERT_FALSE(first);
    EXPECT_EQ(server.log().size(), 1u) << "no resume within the call";
    EXPECT_FALSE(fs::exists(resume_record_path(destination_)));
    // This call does allow resuming, yet without a record it has no validator or length to
    // continue from and asks for the whole file.
    auto second = fetch(server);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(server.log().back().range, "") << "a partial file without a record is not trusted";
}

TEST_F(Resume, TheMirrorContinuesThePrimarysFileOnlyWhenAnyStartMayBeContinued) {
    for (bool any_source : {true, false}) {
        SCOPED_TRACE(any_source ? "digest known" : "no digest");
        fs::remove_all(dir_.path() / "downloads");
        // The drop and the refused resume leave 245760 bytes of the primary's file in place when
        // the mirror's turn comes.
        RangeServer primary({.body = kBody, .drop_after = kDrop, .later_status = 503});
        RangeServer mirror({.body = kBody, .etag = "\"mirror\""});
        DownloadOptions options = kResumable;
        options.continue_any_source = any_source;
        // Each capture has to be ended before the next pass starts one, since GoogleTest allows a
        // single stderr capture at a time.
        testing::internal::CaptureStderr();
        auto result = download_with_fallback(primary.url(), mirror.url(), destination_, cancel_, callback(), options);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(destination_), kBody);
        EXPECT_EQ(result->source, mirror.url());
        auto log = mirror.log();
        ASSERT_EQ(log.size(), 1u);
        if (any_source) {
            EXPECT_EQ(log[0].range, fmt::format("bytes={}-", kDrop));
            EXPECT_EQ(log[0].if_range, "") << "another server's validator means nothing here";
            // Counted for the mirror's own attempt: the folder was empty when the call began, and
            // these bytes came from the primary moments earlier.
            EXPECT_EQ(result->resumed_from, kDrop);
            EXPECT_EQ(mirror.body_bytes_served(), kBody.size() - kDrop);
        } else {
            // Without permission to mix sources, the primary's bytes are discarded and the mirror
            // serves the file from its first byte.
            EXPECT_EQ(log[0].range, "");
            EXPECT_EQ(result->resumed_from, 0u);
        }
        EXPECT_EQ(result->sha256, digest_of(kBody));
    }
}

TEST_F(Resume, APartialFileThatIsReplacedCountsAsFreeSpace) {
    test::SmallVolume volume(destination_.parent_path(), 1024 * 1024);
    if (!volume.skip_reason().empty()) GTEST_SKIP() << volume.skip_reason();
    RangeServer server({.body = kBody, .drop_after = kDrop, .later_status = 503});
    // Has to come before the filler, which would otherwise leave no room for the partial file.
    leave_partial(server);
    // Room for the new file only once the partial one (240 KiB) is gone.
    const fs::path filler = destination_.parent_path() / "filler";
    volume.fill(filler);
    // Leaves 200 KiB free. The new body needs 400 KiB, which fits only if the 240 KiB of the
    // partial file are counted as well: 200 + 240 = 440.
    fs::resize_file(filler, fs::file_size(filler) - 200 * 1024);
    const std::string changed = letters(400 * 1024, 'A');
    // The new validator rules out continuing, so the partial file must be replaced.
    server.replace(changed, "\"v2\"");

    auto result = fetch(server);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(destination_), changed);
}

}  // namespace
}  // namespace kestro::download
