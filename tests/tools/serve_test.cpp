// kestro-release serve: a release folder over HTTP(S) on 127.0.0.1, run as the real program.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_runner.hpp"
#include "support/test_support.hpp"
#include "tool_helpers.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests compare the served body with this text byte for byte, so key order, spacing and the
// absence of a final newline all count.
constexpr const char* kAnswer = R"({"id":"ordune-1.0.0","data":{"version":"1.0.0","downloads":[]}})";

// Gives each test a release folder of its own and runs the real tool on it. A test calls start()
// with the options it needs, sends requests to the port it returns, and may call stop() to read
// the log. When the program ends before announcing a port, start() returns 0 and leaves the result
// in `ended_`.
class ServeRelease : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(release_ / "api" / "channels" / "ordune" / "latest", kAnswer);
        archive_ = random_bytes(300 * 1024, 7);  // several reads of the server's buffer
        // The content is random bytes and no real archive, so the application/zip expected later
        // can't come from looking inside the file.
        write_file(release_ / "files" / "KestroOrdune-1.0.0-Win64.zip", archive_);
        write_file(release_ / "files" / "KestroOrdune-1.0.0-Win64.zip.sha256", sha256_hex(archive_) + "\n");
        // Lies beside the release folder, not in it. The refusal test looks for its text in
        // answers, so a path that climbs one level too far gives itself away.
        write_file(dir_ / "secret.txt", "top secret");
        // The link points at the parent of the release folder, so /outside/secret.txt names a file
        // that exists but lies outside the release.
        fs::create_directory_symlink(dir_.path(), release_ / "outside");
    }

    // Starts the server and waits for its port file; the port, or 0 when it ended first.
    int start(std::vector<std::string> extra = {}) {
        // No --port here: unless `extra` names one, the test learns the number from the port file.
        std::vector<std::string> args{"serve", "--dir", release_.string(), "--port-file", port_file_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // Assigning replaces the process of an earlier start; the failure test relies on this when
        // it calls start() in a loop.
        server_ = std::make_unique<RunningProcess>(kReleaseTool, args);
        int port = 0;
        // The wait ends in one of three ways: a port was read, the program ended, or ten seconds
        // passed. Only the last leaves `settled` false.
        const bool settled = wait_until(
            [&] {
                std::string text = read_file(port_file_);
                // The final newline marks the number as complete. Without this check a
                // half-written file holding "80" of "8080" would be taken for port 80.
                if (!text.empty() && text.back() == '\n') {
                    port = std::stoi(text);
                    return true;
                }
                // A wait of zero only asks whether the program has ended. Keeping the result lets
                // the failure test read its exit code and messages, and saves waiting the full ten
                // seconds.
                ended_ = server_->wait_for(0ms);
                return ended_.has_value();
            },
            10s);
        // This doesn't stop the test by itself. The 0 returned next does, through the caller's
        // check that the port is above 0.
        if (!settled) ADD_FAILURE() << "the server announced no port";
        return port;
    }

    // Stops the server the way a user or script does and returns how it ended.
    ProcessResult stop() {
        server_->send_signal(SIGTERM);
        auto result = server_->wait_for(10s);
        EXPECT_TRUE(result.has_value()) << "the server did not stop on SIGTERM";
        // An empty result stands in after a timeout, so callers can read the fields without first
        // checking an optional.
        return result.value_or(ProcessResult{});
    }

    // Must stay the first member: the paths below are built from it. Members are destroyed in
    // reverse order, so the server process object also goes before the folder it serves.
    TempDir dir_;
    fs::path release_ = dir_ / "release";
    fs::path port_file_ = dir_ / "port";
    std::string archive_;
    std::unique_ptr<RunningProcess> server_;
    // Empty while the server runs. start() sets it; stop() returns its result directly and leaves
    // this alone.
    std::optional<ProcessResult> ended_;
};

TEST_F(ServeRelease, ServesTheFolderWithContentTypesRangesAndNotFound) {
    int port = start();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);

    auto answer = client.Get("/api/channels/ordune/latest");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(answer->body, kAnswer);

    auto zip = client.Get("/files/KestroOrdune-1.0.0-Win64.zip");
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 200);
    EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
    EXPECT_TRUE(zip->body == archive_) << "archive bytes differ";

    auto digest = client.Get("/files/KestroOrdune-1.0.0-Win64.zip.sha256");
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->body, sha256_hex(archive_) + "\n");

    // Both ends of an HTTP range are included, so 100000-100009 is ten bytes, matching
    // substr(100000, 10). Status 206 tells a partial answer from a whole one.
    auto part = client.Get("/files/KestroOrdune-1.0.0-Win64.zip", {{"Range", "bytes=100000-100009"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, archive_.substr(100000, 10));

    // A file that doesn't exist, a folder that does, and the root: folders get no listing, just
    // the same 404.
    for (const char* missing : {"/files/KestroOrdune-9.9.9-Win64.zip", "/files", "/"}) {
        SCOPED_TRACE(missing);
        auto r = client.Get(missing);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
    }

    // A newly packed answer is served at once: files are read at request time.
    write_file(release_ / "api" / "channels" / "ordune" / "latest", R"({"data":{"version":"1.1.0"}})");
    auto newer = client.Get("/api/channels/ordune/latest");
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->body, R"({"data":{"version":"1.1.0"}})");
}

// The targets spell the way out with plain dots, encoded dots (%2e, %2E), slashes (%2f), a
// backslash (%5c), a symlink and a NUL (%00). For example, /files/../../secret.txt resolved from
// the release folder would reach the secret file written by SetUp.
TEST_F(ServeRelease, RefusesPathsThatLeaveTheFolder) {
    int port = start();
    ASSERT_GT(port, 0);
    for (const char* target :
         {"/../secret.txt", "/files/../../secret.txt", "/%2e%2e/secret.txt", "/files/..%2f..%2fsecret.txt",
          "/..%5csecret.txt", "/files/%2E%2E/%2E%2E/secret.txt", "/outside/secret.txt", "/files/..%00/secret.txt"}) {
        SCOPED_TRACE(target);
        RawResponse r = raw_get(port, target);
        // Which refusal a target gets is left open, since some may be malformed and others merely
        // not found. What counts is that it is refused and that the body holds none of the file.
        EXPECT_TRUE(r.status == 403 || r.status == 404 || r.status == 400) << r.head;
        EXPECT_EQ(r.body.find("top secret"), std::string::npos);
    }
    // Hidden names are no part of a release: a running pack's staging folder, partial files.
    write_file(release_ / ".staging" / ".KestroOrdune-2.0.0-Win64.zip.partial-7-1", "top secret partial");
    // Both hidden files really exist, so a 404 for them can't be explained by a missing file.
    write_file(release_ / "files" / ".KestroOrdune-2.0.0-Win64.zip.partial-7", "top secret partial");
    for (const char* target : {"/.staging/.KestroOrdune-2.0.0-Win64.zip.partial-7-1",
                               "/files/.KestroOrdune-2.0.0-Win64.zip.partial-7", "/%2estaging/"}) {
        SCOPED_TRACE(target);
        RawResponse r = raw_get(port, target);
        EXPECT_TRUE(r.status == 403 || r.status == 404 || r.status == 400) << r.head;
        EXPECT_EQ(r.body.find("top secret"), std::string::npos);
    }
    // "." segments and doubled slashes stay inside and are fine.
    EXPECT_EQ(raw_get(port, "/./api//channels/ordune/latest").status, 200);
}

// /proc/net/tcp* lines of sockets listening on `port`: "local address" fields in hex.
std::vector<std::string> listening_addresses(const char* table, int port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::string> found;
    // The kernel's table writes ports as four upper-case hex digits: 8080 becomes "1F90", and 80
    // becomes "0050".
    std::string port_hex = fmt::format("{:04X}", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN; without it, open connections on the same port would be counted too.
        // The part before the colon is the address.
        if (state == "0A" && local.ends_with(":" + port_hex)) found.push_back(local.substr(0, local.find(':')));
    }
    return found;
}

TEST_F(ServeRelease, ListensOnTheLoopbackAddressOnly) {
    if (!fs::exists("/proc/net/tcp")) GTEST_SKIP() << "no /proc/net/tcp on this system";
    int port = start();
    ASSERT_GT(port, 0);
    // The table prints the address as a 32-bit number in host byte order, so on a little-endian
    // machine the bytes 7F 00 00 01 read 0100007F. Comparing the whole list also fails for a
    // second socket or the wildcard address 00000000.
    EXPECT_EQ(listening_addresses("/proc/net/tcp", port), std::vector<std::string>{"0100007F"});  // 127.0.0.1
    EXPECT_TRUE(listening_addresses("/proc/net/tcp6", port).empty());
}

TEST_F(ServeRelease, LogsEachRequestAndStopsCleanlyOnSigterm) {
    int port = start();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Get("/api/channels/ordune/latest"));
    ASSERT_TRUE(client.Get("/files/missing.zip"));
    EXPECT_EQ(raw_get(port, "/../secret.txt").status, 403);
    // %0A decodes to a line break and %20 to a space. Logged as it stands, the path would make a
    // second line, "forged 200 404"; the expected log shows a question mark in place of the break.
    raw_get(port, "/log%0Aforged%20200");

    ProcessResult r = stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Zero means the program handled SIGTERM and exited by itself, rather than being ended by the
    // signal.
    EXPECT_EQ(r.signal, 0);
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // A request's line is written after its answer is sent, on the worker that served
    // it, so the next request's line may come first: the order between them is not kept.
    if (lines.size() > 2) std::sort(lines.begin() + 1, lines.end() - 1);
    // The four requests are listed in sorted order, not in the order sent: "/." comes before "/a",
    // "/f" and "/l". The first and last lines are left out of the sort, so their places are still
    // checked.
    EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("listening on http://127.0.0.1:{}", port),
                                               "GET /../secret.txt 403", "GET /api/channels/ordune/latest 200",
                                               "GET /files/missing.zip 404", "GET /log?forged 200 404", "stopped"}));
}

TEST_F(ServeRelease, RateSlowsTheBodyDownAndKeepsItWhole) {
    // 300 KB at 1 MB/s take 0.3 s; unlimited, they take a millisecond on the loopback.
    int port = start({"--rate", "1000000"});
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    auto started = std::chrono::steady_clock::now();
    auto answer = client.Get("/files/KestroOrdune-1.0.0-Win64.zip");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body == archive_) << "the body differs from the file";
    // The exact time is 307200 / 1000000, about 0.307 s. The lower bound leaves room for the
    // limiter's granularity, and there is no upper bound because a loaded machine may take longer.
    EXPECT_GE(took, 250ms);
}

TEST_F(ServeRelease, ServesHttpsWithTheGivenCertificate) {
    fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    // The certificate names the IP address as a subject alternative name because the client
    // connects by address. With -nodes the key is written without a passphrase.
    auto made =
        run_process("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1",
                                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.exit_code != 0) GTEST_SKIP() << "cannot make a certificate with openssl: " << made.err;

    int port = start({"--cert", cert.string(), "--key", key.string()});
    ASSERT_GT(port, 0);
    httplib::SSLClient client("127.0.0.1", port);
    // The certificate is self-signed, so it serves as its own authority. Verification is on, so
    // the request succeeds just when the server presents this certificate.
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    auto answer = client.Get("/api/channels/ordune/latest");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, kAnswer);
    EXPECT_NE(stop().out.find(fmt::format("listening on https://127.0.0.1:{}", port)), std::string::npos);
}

TEST_F(ServeRelease, FailsWithAMessageWhenItCannotServe) {
    // Holds a port until the test ends, so that the first case finds it in use.
    LoopbackServer taken;
    taken.start();
    write_file(dir_ / "not-a-cert.pem", "nonsense");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    std::vector<Case> cases = {
        {"port in use", {"--port", std::to_string(taken.port())}, "cannot listen on 127.0.0.1:"},
        {"unusable certificate",
         {"--cert", (dir_ / "not-a-cert.pem").string(), "--key", (dir_ / "not-a-cert.pem").string()},
         "cannot load certificate"},
        {"certificate without key", {"--cert", (dir_ / "not-a-cert.pem").string()}, "--cert and --key go together"},
        {"port out of range", {"--port", "70000"}, "--port needs a number"},
        {"rate of zero", {"--rate", "0"}, "--rate needs a number"},
        {"rate that is not a number", {"--rate", "fast"}, "--rate needs a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A port file left by an earlier case would make start() return its number, and would
        // spoil the check at the end of the loop.
        fs::remove(port_file_);
        EXPECT_EQ(start(c.args), 0);
        ASSERT_TRUE(ended_);
        EXPECT_NE(ended_->exit_code, 0);
        EXPECT_NE(ended_->err.find(c.message), std::string::npos) << ended_->err;
        // A script that waits for the port file must not find one after a failed start.
        EXPECT_FALSE(fs::exists(port_file_));
    }
    // Run directly because start() passes the existing release folder as --dir.
    auto missing = run_process(kReleaseTool, {"serve", "--dir", (dir_ / "nope").string()});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.err.find("is not a folder"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace kestro::test
