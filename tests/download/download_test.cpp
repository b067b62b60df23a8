// The download engine against loopback servers: bodies and reports, the failure
// table with what it leaves on disk, cancellation, and the mirror fallback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "download/download.hpp"
#include "support/net_fixtures.hpp"
#include "support/test_support.hpp"

namespace kestro::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One call of the progress callback. A total of 0 means that the server announced no length.
struct Report {
    std::uint64_t downloaded;
    std::uint64_t total;
    double speed;
    Clock::time_point at;
};

// Records every progress report with the moment it arrived.
struct Recorder {
    std::vector<Report> reports;
    // The callback keeps a pointer to this recorder, so the recorder must outlive the download and
    // must not be moved meanwhile.
    ProgressCallback callback() {
        return [this](std::uint64_t d, std::uint64_t t, double s) { reports.push_back({d, t, s, Clock::now()}); };
    }
};

// Repeats the alphabet so that lost or repeated data shows: 1000 bytes are 38 alphabets and 12
// letters, so dropping one 1000-byte chunk shifts the letters after it. A slip of a multiple of 26
// bytes shows in the length alone.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

const std::string kArchive = pattern(20000);
const std::string kSmall = pattern(5000);
// The length must stay a multiple of 1000: the /chunked handler sends 1000 bytes a call and ends
// only when its count equals this size.
const std::string kChunked = pattern(30000);
// 16 chunks of 16384 bytes make 262144 bytes. With a 25 ms pause before each chunk but the first,
// the transfer lasts at least 15 * 25 = 375 ms, long enough for several throttled reports.
constexpr std::size_t kTrickleChunk = 16384;
constexpr std::size_t kTrickleChunks = 16;

const DownloadLimits kShort{.head = 5s, .read = 5s};
// Used by tests that cancel a stalled transfer and require an end within 5 s: with limits of 10 s,
// a timeout cannot be mistaken for a prompt cancellation.
const DownloadLimits kLong{.head = 10s, .read = 10s};

// Sets up one server route for each kind of body or failure. The cancel flag and the hit counter
// are atomic because handlers touch them on the server's threads while the test uses them on its
// own.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/archive.zip",
              [](const httplib::Request&, httplib::Response& res) { res.set_content(kArchive, "application/zip"); });
        s.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content(kSmall, "text/plain"); });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            // A chunked response carries no Content-Length, so the client cannot know the total.
            // The count lives in the lambda, which is made anew for each request and so starts at
            // 0.
            res.set_chunked_content_provider("text/plain",
                                             [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                                 if (sent == kChunked.size()) {
                                                     sink.done();
                                                 } else {
                                                     sink.write(kChunked.data() + sent, 1000);
                                                     sent += 1000;
                                                 }
                                                 return true;
                                             });
        });
        // A part nobody asked for.
        s.Get("/partial", [](const httplib::Request&, httplib::Response& res) {
            // A 206 is a success status, yet the body holds 100 of 20000 bytes; accepting it would
            // leave a truncated archive that looks complete.
            res.status = 206;
            res.set_header("Content-Range", "bytes 0-99/20000");
            res.set_content(kArchive.substr(0, 100), "application/zip");
        });
        s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                static const std::string piece(64 * 1024, 'e');
                // Returning the result of the write ends the stream once the client has gone; a
                // constant true would keep the handler running.
                return sink.write(piece.data(), piece.size());
            });
        });
        s.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.status = 404;
        });
        s.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes, sends 100 and gives up, so the client sees the connection
            // close with 900 bytes remaining.
            res.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write(std::string(100, 'x').data(), 100);
                return false;
            });
        });
        s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
            test::serve_stalled_body(res, 100, "text/plain", "0123456789", gate_);
        });
        s.Get("/stall-head-then-cancel", [this](const httplib::Request&, httplib::Response& res) {
            // The flag is set from inside the handler, so the cancellation comes after the request
            // has arrived and before a response head exists. The gate then holds the head back
            // until TearDown.
            cancel_ = true;
            gate_.wait();
            res.set_content("late", "text/plain");
        });
        s.Get("/counted", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_content(kArchive, "application/zip");
        });
        s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kTrickleChunk * kTrickleChunks, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The first chunk goes out at once, so the first report
                                         // does not wait; each later one is delayed to spread the
                                         // transfer over time.
                                         if (offset > 0) std::this_thread::sleep_for(25ms);
                                         std::string chunk(kTrickleChunk, 't');
                                         sink.write(chunk.data(), chunk.size());
                                         return true;
                                     });
        });
        server_.start();
    }

    void TearDown() override {
        // A handler parked on the gate has to be released before the server is stopped. Stopping
        // here, and not in the destructors, also matters because handlers use cancel_ and hits_,
        // which are declared after the server and so are destroyed before it.
        gate_.open();
        server_.stop();
    }

    // Passes the fixture's own flag and recorder, so a test can set cancel_ beforehand and look at
    // the reports afterwards.
    std::expected<DownloadResult, std::string> download(const std::string& path, const fs::path& destination,
                                                        const DownloadLimits& limits = kShort) {
        return download_file(server_.url(path), destination, cancel_, recorder_.callback(), limits);
    }

    test::TempDir dir_;
    test::Gate gate_;
    test::LoopbackServer server_;
    std::atomic<bool> cancel_{false};
    std::atomic<int> hits_{0};
    Recorder recorder_;
};

// Covers a body with a Content-Length, where each report carries that length, and a chunked one,
// where each report carries 0.
TEST_F(DownloadTest, WritesTheBodyAndReportsTheAnnouncedTotalOrZero) {
    struct Case {
        const char* path;
        const std::string& body;
        std::uint64_t total;
    };
    for (const Case& c : {Case{"/archive.zip", kArchive, kArchive.size()}, Case{"/chunked", kChunked, 0}}) {
        SCOPED_TRACE(c.path);
        // The recorder is shared by both passes; without this the second would also see the totals
        // of the first.
        recorder_.reports.clear();
        // Neither parent directory exists on the first pass, so the download has to create both.
        // The second pass replaces the file that the first one left.
        auto destination = dir_ / "nested" / "deeper" / "file.bin";
        auto result = download(c.path, destination);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->path, destination);
        EXPECT_EQ(result->bytes, c.body.size());
        EXPECT_EQ(test::read_file(destination), c.body);
        // How many reports come in between depends on timing, so only the first and the final one
        // are counted on. The first has no earlier sample to measure from, hence its speed of 0.
        ASSERT_GE(recorder_.reports.size(), 2u);
        EXPECT_EQ(recorder_.reports.front().speed, 0.0);
        EXPECT_EQ(recorder_.reports.back().downloaded, c.body.size());
        for (const auto& r : recorder_.reports) EXPECT_EQ(r.total, c.total);
    }
}

// With no data there is no first-bytes report, so the final report stands alone. The file must
// still be created.
TEST_F(DownloadTest, EmptyBodyGivesOneReportAndAnEmptyFile) {
    auto destination = dir_ / "empty.bin";
    auto result = download("/empty", destination);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->bytes, 0u);
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination), 0u);
    ASSERT_EQ(recorder_.reports.size(), 1u);
    EXPECT_EQ(recorder_.reports[0].downloaded, 0u);
    EXPECT_EQ(recorder_.reports[0].total, 0u);
    EXPECT_EQ(recorder_.reports[0].speed, 0.0);
}

// The first report already holds all 5000 bytes and the final one repeats them, so the speed works
// out as (5000 - 5000) over the elapsed time, which is 0.
TEST_F(DownloadTest, BodyInOneReadGivesTheFirstReportAndTheFinalOne) {
    auto result = download("/small", dir_ / "small.bin");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(recorder_.reports.size(), 2u);
    for (const auto& r : recorder_.reports) {
        EXPECT_EQ(r.downloaded, kSmall.size());
        EXPECT_EQ(r.total, kSmall.size());
        EXPECT_EQ(r.speed, 0.0) << "both samples hold the same byte count";
    }
}

TEST_F(DownloadTest, ReportsAreThrottledToOnePer100MillisecondsWithASlidingSpeed) {
    const std::uint64_t total = kTrickleChunk * kTrickleChunks;
    auto result = download("/trickle", dir_ / "trickle.bin");
    ASSERT_TRUE(result) << result.error();
    const auto& reports = recorder_.reports;
    // At least 375 ms of transfer: the first chunk, throttled reports, the final one.
    ASSERT_GE(reports.size(), 4u);
    // The first report has no earlier sample, so its speed is 0; each later one has data arriving
    // since an earlier sample and must show a positive speed.
    EXPECT_EQ(reports.front().speed, 0.0);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(reports[i].downloaded, reports[i - 1].downloaded);
        EXPECT_EQ(reports[i].total, total);
        EXPECT_GT(reports[i].speed, 0.0);
        // The last report is left out of the spacing rule, because it is sent when the body ends,
        // however recent the one before it. The bound is 99 ms and not 100 because the times are
        // taken in the callback, slightly apart from the engine's own clock reading.
        if (i + 1 < reports.size()) {
            EXPECT_GE(reports[i].at - reports[i - 1].at, 99ms);
        }
    }
    EXPECT_EQ(reports.back().downloaded, total);
}

// What remains depends on how far the download got: a refused connection, a bad URL or a wrong
// status fails before the destination is opened and leaves "old" in place, while a failure in the
// body comes after truncation, so the file is removed.
TEST_F(DownloadTest, FailuresGiveTheirTextsAndLeaveTheDestinationAsTheTableSays) {
    test::RefusingLoopbackPort refusing;
    const std::string refused = refusing.url("/file");
    struct Case {
        std::string url;
        std::string text;  // exact, or the prefix when `prefix_only`
        bool prefix_only;
        std::optional<std::string> left;  // destination content afterwards ("old" = untouched, none = removed)
    };
    const Case cases[] = {
        {server_.url("/missing"), "Download from " + server_.url("/missing") + " returned HTTP 404 Not Found", false,
         "old"},
        {refused, "Failed to download from " + refused + ": ", true, "old"},
        {server_.url("/partial"), "Download from " + server_.url("/partial") + " returned HTTP 206 Partial Content",
         false, "old"},
        {"not a url", "Failed to download from not a url: ", true, "old"},
        // Without a record a partial body is of no use to anyone: it goes.
        {server_.url("/drop"), "Failed to read download stream: transfer closed with 900 bytes remaining", true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto destination = dir_ / "archive.zip";
        // Written again for each case, so that "old" afterwards proves this download did not touch
        // the file.
        test::write_file(destination, "old");
        auto result = download_file(c.url, destination, cancel_, recorder_.callback(), kShort);
        ASSERT_FALSE(result);
        if (c.prefix_only) {
            EXPECT_TRUE(result.error().starts_with(c.text)) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.text);
        }
        if (c.left) {
            EXPECT_EQ(test::read_file(destination), *c.left);
        } else {
            EXPECT_FALSE(fs::exists(destination));
        }
    }
}

// The endless body has no announced length, so it must be counted while it arrives: 16 pieces of
// 65536 bytes reach the limit of 1048576 exactly and the next byte exceeds it. The archive
// announces 20000 bytes against a limit of 19999.
TEST_F(DownloadTest, ABodyLongerThanTheLimitIsRefusedAndLeavesNoFile) {
    struct Case {
        const char* path;
        std::uint64_t limit;
    };
    // An endless body stops at the limit; an announced length above it is refused before writing.
    const Case cases[] = {{"/endless", 1024 * 1024}, {"/archive.zip", kArchive.size() - 1}};
    for (const auto& c : cases) {
        // A resumable download may keep a partial file and a ".resume" record beside it for a
        // later try. A body over the limit must leave neither, so both modes are held to the same
        // result.
        for (bool resumable : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", c.path, resumable ? "resumable" : "plain"));
            auto destination = dir_ / "downloads" / "file.json";
            auto result =
                download_file(server_.url(c.path), destination, cancel_, recorder_.callback(),
                              DownloadOptions{.limits = kShort, .resumable = resumable, .max_bytes = c.limit});
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                      fmt::format("Download from {} is larger than {} bytes", server_.url(c.path), c.limit));
            EXPECT_FALSE(fs::exists(destination));
            EXPECT_FALSE(fs::exists(destination.string() + ".resume"));
        }
    }
    // The limit is inclusive: 20000 bytes pass under a limit of 20000.
    auto exact = download_file(server_.url("/archive.zip"), dir_ / "exact.zip", cancel_, recorder_.callback(),
                               DownloadOptions{.limits = kShort, .max_bytes = kArchive.size()});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->bytes, kArchive.size());
}

// The status is tested before anything is created on disk, so a 404 does not even leave an empty
// directory. No report is sent either, as no body was accepted.
TEST_F(DownloadTest, NotFoundCreatesNoFile) {
    auto destination = dir_ / "never" / "archive.zip";
    auto result = download("/missing", destination);
    ASSERT_FALSE(result);
    EXPECT_FALSE(fs::exists(destination.parent_path())) << "not even the parent directory";
    EXPECT_TRUE(recorder_.reports.empty());
}

// Opening the destination must not follow the link, or the archive would overwrite the file it
// points to. The link's target is read back to show that it kept its content.
TEST_F(DownloadTest, RefusesToWriteThroughAPlantedSymbolicLink) {
    auto victim = dir_ / "victim.txt";
    test::write_file(victim, "precious");
    auto destination = dir_ / "archive.zip";
    fs::create_symlink(victim, destination);
    auto result = download("/archive.zip", destination);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create file " + destination.string() + ": ")) << result.error();
    EXPECT_EQ(test::read_file(victim), "precious");
}

// The parent path exists but is a regular file, so the failure comes from creating the directory
// and names that directory, not the destination.
TEST_F(DownloadTest, ParentThatIsAFileCannotBeCreated) {
    test::write_file(dir_ / "blocker", "a file where a directory should be");
    auto destination = dir_ / "blocker" / "archive.zip";
    auto result = download("/archive.zip", destination);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create directory " + (dir_ / "blocker").string() + ": "))
        << result.error();
}

// /dev/full accepts an open and fails each write with "No space left on device", which reaches the
// write error path without filling a disk.
TEST_F(DownloadTest, WriteErrorIsReportedAndADeviceDestinationIsNeverRemoved) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail writes";
    // Every write fails for want of space, which a resumable download answers by
    // giving up its partial file: a file only, never the device.
    for (bool resumable : {false, true}) {
        SCOPED_TRACE(resumable ? "resumable" : "plain");
        auto result = download_file(server_.url("/archive.zip"), "/dev/full", cancel_, recorder_.callback(),
                                    DownloadOptions{.limits = kShort, .resumable = resumable});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to write to file: No space left on device")) << result.error();
        // Checked after each mode because a process with enough rights could really delete the
        // device node, and the failure clean-up does remove regular files.
        ASSERT_TRUE(fs::is_character_file("/dev/full"));
    }
}

// The server's certificate is signed by itself, so verification fails during the handshake and no
// file is created.
TEST_F(DownloadTest, UntrustedCertificateFailsTheRequest) {
    test::SelfSignedCertificate certificate;
    test::LoopbackServer tls(certificate.cert(), certificate.key());
    tls.server().Get("/archive.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kArchive, "application/zip");
    });
    tls.start();
    auto destination = dir_ / "archive.zip";
    auto result = download_file(tls.url("/archive.zip"), destination, cancel_, recorder_.callback(), kShort);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to download from " + tls.url("/archive.zip") + ": "))
        << result.error();
    // The word is looked for so that another connection failure, which would share the prefix
    // above, does not pass for a certificate refusal.
    EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(destination));
}

// The flag is first looked at after the response head. By then the destination has been opened and
// truncated, so the "old" content is lost and the file is deleted; compare the test that cancels
// during the wait for the head, where it survives.
TEST_F(DownloadTest, FlagSetBeforeTheCallStillSendsTheRequestThenDeletesTheFile) {
    auto destination = dir_ / "archive.zip";
    test::write_file(destination, "old");
    cancel_ = true;
    auto result = download("/counted", destination);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_EQ(hits_, 1);
    EXPECT_FALSE(fs::exists(destination)) << "created after the status test, deleted at the first cancel test";
    EXPECT_TRUE(recorder_.reports.empty());
}

TEST_F(DownloadTest, FlagSetMidTransferStopsBeforeTheNextRead) {
    auto destination = dir_ / "archive.zip";
    auto result = download_file(
        server_.url("/archive.zip"), destination, cancel_,
        [&](std::uint64_t, std::uint64_t, double) { cancel_ = true; }, kShort);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DownloadTest, FlagSetDuringAStalledReadEndsItPromptly) {
    auto destination = dir_ / "archive.zip";
    // Declared outside the callback because a jthread joins when it is destroyed: a local one
    // would hold up the callback until the flag was set, and the stalled read would never be the
    // thing interrupted.
    std::jthread canceller;
    auto start = Clock::now();
    auto result = download_file(
        server_.url("/stall-body"), destination, cancel_,
        [&](std::uint64_t, std::uint64_t, double) {
            // Started by the first report, so the head and some bytes have already arrived. The 50
            // ms give the download time to return to its next read, which then blocks.
            canceller = std::jthread([this] {
                std::this_thread::sleep_for(50ms);
                cancel_ = true;
            });
        },
        kLong);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_LT(Clock::now() - start, 5s) << "well before the 10 s read limit";
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DownloadTest, FlagSetWhileWaitingForTheHeadEndsTheWaitAndTouchesNothing) {
    auto destination = dir_ / "archive.zip";
    test::write_file(destination, "old");
    auto start = Clock::now();
    // The handler raises the flag itself and sends no head, so the destination has not been opened
    // when the wait ends and "old" must still be there.
    auto result = download("/stall-head-then-cancel", destination, kLong);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_LT(Clock::now() - start, 5s) << "well before the 10 s head limit";
    EXPECT_EQ(test::read_file(destination), "old");
}

class FallbackTest : public DownloadTest {
protected:
    // Runs download_with_fallback and returns what it wrote to standard error.
    std::string run(const std::string& primary, const std::optional<std::string>& mirror,
                    std::expected<DownloadResult, std::string>& result) {
        // Capturing is global to the process and must be ended by the matching Get call, so
        // nothing that could leave the function early belongs between the two.
        testing::internal::CaptureStderr();
        result = download_with_fallback(primary, mirror, destination_, cancel_, recorder_.callback(), kShort);
        return testing::internal::GetCapturedStderr();
    }
    // Initialised from the base fixture's directory, which is constructed before the members of
    // this class.
    fs::path destination_ = dir_ / "archive.zip";
};

// The primary writes 100 bytes before it drops. The result must count the mirror's 5000 bytes
// alone, not 5100, and the file must not begin with the primary's data.
TEST_F(FallbackTest, FailingPrimaryFallsBackToTheMirrorWhichStartsAfresh) {
    std::expected<DownloadResult, std::string> result;
    std::string log = run(server_.url("/drop"), server_.url("/small"), result);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->bytes, kSmall.size());
    EXPECT_EQ(test::read_file(destination_), kSmall) << "the primary's partial body is truncated away";
    // The whole line is compared, including the primary's error, since this log is where the first
    // failure is still visible once the mirror has succeeded.
    EXPECT_EQ(log,
              "Primary download failed (Failed to read download stream: transfer closed with 900 bytes "
              "remaining to read), trying mirror: " +
                  server_.url("/small") + "\n");
}

// Both URLs reach the same handler; the query only makes them different texts, so the error shows
// which of the two was reported. The hit count of 2 confirms that the mirror was really asked.
TEST_F(FallbackTest, BothFailingGivesTheMirrorsFailure) {
    std::expected<DownloadResult, std::string> result;
    std::string primary_failure = "Download from " + server_.url("/missing") + " returned HTTP 404 Not Found";
    std::string log = run(server_.url("/missing"), server_.url("/missing?mirror"), result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download from " + server_.url("/missing?mirror") + " returned HTTP 404 Not Found");
    EXPECT_EQ(log, "Primary download failed (" + primary_failure +
                       "), trying mirror: " + server_.url("/missing?mirror") + "\n");
    EXPECT_EQ(hits_, 2);
}

// No mirror means no second attempt to announce, so standard error stays empty and the primary's
// error is returned unchanged.
TEST_F(FallbackTest, WithoutAMirrorThePrimaryFailureStandsAndNothingIsLogged) {
    std::expected<DownloadResult, std::string> result;
    std::string log = run(server_.url("/missing"), std::nullopt, result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download from " + server_.url("/missing") + " returned HTTP 404 Not Found");
    EXPECT_EQ(log, "");
}

// A cancellation is reported as an error like other failures, but it must not start the fallback.
// The mirror URL reaches the same counting handler, so a second request would raise the count to
// 2.
TEST_F(FallbackTest, CancelledPrimaryDoesNotAskTheMirror) {
    cancel_ = true;
    std::expected<DownloadResult, std::string> result;
    std::string log = run(server_.url("/counted"), server_.url("/counted?mirror"), result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_EQ(hits_, 1) << "only the primary's request goes out";
    EXPECT_EQ(log, "");
    EXPECT_FALSE(fs::exists(destination_));
}

}  // namespace
}  // namespace kestro::download
