// The install task end to end: a loopback release server, real ZIP archives, a
// temporary data directory and temporary directory, and a real installing process
// killed part-way.
#include "install/install_release.hpp"
#include "install/launch.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/fetch_archive.hpp"
#include "install/installed_files.hpp"
#include "install/stale_downloads.hpp"
#include "messages/channel.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "state/paths.hpp"
#include "support/file_tree.hpp"
#include "support/message_sequence.hpp"
#include "support/range_server.hpp"
#include "support/route_server.hpp"
#include "support/small_volume.hpp"
#include "support/test_support.hpp"
#include "text/byte_size.hpp"

namespace kestro::install {
namespace {

namespace fs = std::filesystem;
using domain::WorkerMessage;
using test::make_zip;
using test::read_tree;
using test::same_tree;
using test::sequence_of;
using test::sha256_hex;
using test::TempDir;
using test::Tree;
using test::wait_until;
using test::write_tree;

// A sequence that doesn't end in an Error gives a placeholder text instead of a throw from
// std::get, so the result can be compared or streamed into a failure text whatever the task
// reported. The empty check has to come first, because back() on an empty vector is undefined.
std::string error_of(const std::vector<WorkerMessage>& messages) {
    if (messages.empty() || !std::holds_alternative<domain::Error>(messages.back())) return "(no final Error)";
    return std::get<domain::Error>(messages.back()).message;
}

// A Tree maps a relative path to its content; a folder is a key ending in "/" with empty content.
// This tree and kNewTree share the application's name with different bytes, while lib/old.jar is
// only here, so a comparison tells a full replacement from files merely copied over the old ones.
const Tree kOldTree = {{"kestro-windows-x64-gui.exe", "old build"}, {"lib/", ""}, {"lib/old.jar", "old jar"}};

// The same entries as kNewTree, but as a list, because make_zip takes pairs in order. Change one
// and the other has to follow, or each test that installs this archive compares against the wrong
// tree.
const std::vector<std::pair<std::string, std::string>> kNewEntries = {
    {"kestro-windows-x64-gui.exe", "new build"},
    {"ImageJ-win64.exe", "imagej"},
    {"lib/", ""},
    {"lib/new.jar", std::string(3000, 'j')},
};
const Tree kNewTree = {{"kestro-windows-x64-gui.exe", "new build"},
                       {"ImageJ-win64.exe", "imagej"},
                       {"lib/", ""},
                       {"lib/new.jar", std::string(3000, 'j')}};

// Holds the second half of a body back until opened, so a test can act mid-download.
struct Gate {
    // Set on a server thread and polled by the test's thread, hence atomic. The kill test waits
    // for it instead of a marker file, and clears it after each kill.
    std::atomic<bool> first_half_sent{false};
    // Once opened it stays open for the rest of the test, so a later request for the same path
    // gets its body without the wait.
    std::atomic<bool> open{false};
};

// Must be called before start_server(). The body is copied into both lambdas, but the gate is held
// by reference and so has to outlive the server's handlers. The full length is declared up front,
// so a client knows that the body is incomplete while the gate is shut.
void serve_gated(httplib::Server& server, const std::string& path, const std::string& body, Gate& gate) {
    server.Get(path, [&gate, body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/zip",
                                 [&gate, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The server calls the provider again, with the offset moved
                                     // on by what was written, until the declared length is
                                     // reached. With a body of 5001 bytes, the first call writes
                                     // bytes 0 to 2499 and the second, at offset 2500, the
                                     // remaining 2501.
                                     std::size_t half = body.size() / 2;
                                     if (offset == 0) {
                                         sink.write(body.data(), half);
                                         // Raised only after the write has returned, so a test
                                         // that sees it knows the first half has been handed over.
                                         gate.first_half_sent = true;
                                         return true;
                                     }
                                     (void)test::wait_until([&gate] { return gate.open.load(); },
                                                            std::chrono::seconds(20), std::chrono::milliseconds(2));
                                     // Reached when the gate opens or when the 20 seconds are up;
                                     // the result of the wait is ignored. A gate that is never
                                     // opened therefore delays the body but cannot hang the server
                                     // thread for good.
                                     sink.write(body.data() + offset, body.size() - offset);
                                     return true;
                                 });
    });
}

// Gives each test its own data folder, its own TMPDIR and its own release server. Tests add their
// routes with serve() or serve_gated(), call start_server(), and then run the installer in this
// process through run(), on a thread of their own, or in the helper process.
class InstallRelease : public ::testing::Test {
protected:
    // The initialiser reads tmp_, which works only because tmp_ is declared before tmpdir_env_:
    // members are built in the order of their declaration.
    InstallRelease() : tmpdir_env_("TMPDIR", tmp_.path().string()) {}

    // Routes added before this (gated ones) take precedence over the table.
    void start_server() { server_.start(); }

    // The gate opens first, so that a provider still waiting in serve_gated() ends at once instead
    // of after its 20 seconds. The server is stopped here and not left to its destructor because
    // gate_ is declared after server_ and so is destroyed before it, while the handlers still
    // refer to it.
    void TearDown() override {
        gate_.open = true;
        server_.stop();
    }

    void serve(const std::string& path, std::string body) { server_.serve(path, std::move(body)); }
    int hits(const std::string& path) { return server_.hits(path); }

    // The Windows download is deliberately the last entry: tests swap it out with pop_back() or
    // change it through back(). The mac and linux entries point at the same server, so a wrong
    // choice of platform would show up in its hit counts.
    domain::ReleaseData release_for(const std::string& url, std::optional<std::string> mirror = std::nullopt,
                                    std::optional<std::string> sha = std::nullopt,
                                    std::string version = "2.0.0") const {
        domain::ReleaseData r;
        r.version = std::move(version);
        r.downloads = {
            {"mac", server_url("/Kestro-MacOS.zip"), "macos", std::nullopt, std::nullopt},
            {"linux", server_url("/Kestro-Linux64.tar.gz"), "linux", std::nullopt, std::nullopt},
            {"windows", url, "windows", std::move(mirror), std::move(sha)},
        };
        return r;
    }

    std::string server_url(const std::string& path) const { return server_.url(path); }

    // Runs the whole task on the calling thread and reads the messages afterwards, so the result
    // is complete and in the order of sending. Tests that have to act while the task runs make the
    // channel and the thread themselves.
    std::vector<WorkerMessage> run(const domain::ReleaseData& release, const InstallOptions& options = {},
                                   messages::CancelFlag cancel = messages::make_cancel_flag()) {
        auto [sender, receiver] = messages::make_channel<WorkerMessage>();
        install_release(state::default_context(), release, messages::TaskReporter(sender, nullptr, cancel), options);
        return drain(receiver);
    }

    // Takes what is queued now and stops at the first answer that is not a message, be it an empty
    // or a closed channel. It doesn't block, so it can be called while the task still runs and
    // again after the join for the rest.
    static std::vector<WorkerMessage> drain(messages::MessageReceiver& receiver) {
        std::vector<WorkerMessage> out;
        WorkerMessage m;
        while (receiver.try_receive(m) == messages::RecvStatus::Message) out.push_back(std::move(m));
        return out;
    }

    fs::path instance() const { return state::instance_dir(state::data_dir()); }
    // The old tree waits here during the swap. This name and the one in temp() repeat the
    // installer's own, so a rename there has to be made here too, or the checks that these folders
    // are gone would pass without checking anything.
    fs::path backup() const { return instance().parent_path() / "snapshot-old"; }
    fs::path temp() const { return instance().parent_path() / "snapshot-temp"; }
    std::vector<fs::path> temp_files() const { return names_in(tmp_.path()); }
    // The launcher's download folder: the archive and the record of a partial one.
    std::vector<fs::path> download_files() const { return names_in(state::downloads_dir(state::data_dir())); }
    // Lists one level, by file name only. A folder that is missing or cannot be read gives an
    // empty list rather than an exception, so "empty" in a test also covers a folder that was
    // never made.
    static std::vector<fs::path> names_in(const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            out.push_back(it->path().filename());
        }
        return out;
    }

    test::TempDataHome home_;
    TempDir tmp_;
    test::ScopedEnv tmpdir_env_;
    test::RouteServer server_;
    Gate gate_;
};

TEST_F(InstallRelease, FirstInstallPutsTheTreeInPlaceAndReportsEveryPhaseInOrder) {
    std::string zip = make_zip(kNewEntries);
    serve("/Kestro-Win64.zip", zip);
    start_server();

    auto messages = run(release_for(server_url("/Kestro-Win64.zip")));

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
    // Downloading, at least one Progress, Extracting and Installed make four. The lookups below at
    // size() - 2 and size() - 3 rely on this, so the test has to stop here when there are fewer.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.front(), WorkerMessage(domain::Downloading{"2.0.0"}));
    EXPECT_EQ(messages[messages.size() - 2], WorkerMessage(domain::Extracting{"2.0.0"}));
    EXPECT_EQ(messages.back(), WorkerMessage(domain::Installed{"2.0.0"}));
    // Progress is the engine's own report: the last one counts every byte of the archive.
    const auto& last_progress = std::get<domain::Progress>(messages[messages.size() - 3]);
    EXPECT_EQ(last_progress.downloaded, zip.size());
    EXPECT_EQ(last_progress.total, zip.size());

    EXPECT_TREE(instance(), kNewTree);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(download_files().empty()) << "the archive is deleted once installed";
    // The release lists a macOS download on the same server; zero requests show that it was passed
    // over and not just tried and dropped.
    EXPECT_EQ(hits("/Kestro-MacOS.zip"), 0);
    // The archive records no execute bit (as one made on Windows): both executables
    // get it for their owner, every other file keeps its mode.
    auto owner_may_run = [&](const char* name) {
        return (fs::status(instance() / name).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    EXPECT_TRUE(owner_may_run(APPLICATION_EXECUTABLE));
    EXPECT_TRUE(owner_may_run(IMAGEJ_EXECUTABLE));
    EXPECT_FALSE(owner_may_run("lib/new.jar"));
}

TEST_F(InstallRelease, UpdateReplacesTheOldTreeWhollyAndKeepsNoBackup) {
    write_tree(instance(), kOldTree);
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();

    auto messages = run(release_for(server_url("/Kestro-Win64.zip")));

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
    EXPECT_TREE(instance(), kNewTree) << "no file of the old build survives";
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(temp()));
}

// The two executables a build must hold, under `folder` ("" for the top level).
std::vector<std::pair<std::string, std::string>> executables_in(const std::string& folder) {
    return {{folder + "kestro-windows-x64-gui.exe", "app"}, {folder + "ImageJ-win64.exe", "ij"}};
}
const Tree kExecutables = {{"kestro-windows-x64-gui.exe", "app"}, {"ImageJ-win64.exe", "ij"}};

// Adds the two executables at the top level, where they must end up after a lift. insert() doesn't
// overwrite, so an entry the caller has already given for one of these names would stay as it is.
Tree with_executables(Tree tree) {
    tree.insert(kExecutables.begin(), kExecutables.end());
    return tree;
}

TEST_F(InstallRelease, LiftsALoneTopLevelFolderAlsoBesideMacOSLitter) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;  // the executables are added in "Kestro/"
        Tree expected;                                             // the executables are added
    };
    // In the first case the archive has no entry for "Kestro/" or "Kestro/lib/" itself. The
    // folders come into being through the file paths, which is why "lib/" still appears in the
    // expected tree.
    const std::vector<Case> cases = {
        {"lone folder without directory entries", {{"Kestro/lib/x.jar", "x"}}, {{"lib/", ""}, {"lib/x.jar", "x"}}},
        {"a __MACOSX folder and .DS_Store beside it",
         {{"__MACOSX/", ""}, {"__MACOSX/Kestro/._x.jar", "fork"}, {".DS_Store", "ds"}, {"Kestro/x.jar", "x"}},
         {{"x.jar", "x"}}},
    };
    start_server();
    // The rounds share one path and one data folder. serve() puts the new archive in place of the
    // last one, and the second round runs as an update over the first round's tree, so lib/x.jar
    // must be gone again for its comparison to hold.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = c.entries;
        for (auto& e : executables_in("Kestro/")) entries.push_back(e);
        serve("/Kestro-Win64.zip", make_zip(entries));
        auto messages = run(release_for(server_url("/Kestro-Win64.zip")));
        ASSERT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed") << error_of(messages);
        EXPECT_TREE(instance(), with_executables(c.expected));
    }
}

TEST_F(InstallRelease, NewTreeWithoutBothExecutablesIsRefusedAndTheOldTreeKept) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string missing;
    };
    // The two executables must be files at the top level once a lone folder has been lifted. With
    // a/b/ImageJ-win64.exe, lifting "a" leaves b/ImageJ-win64.exe, which is still one level too
    // deep. A folder of the right name doesn't count either. When both are missing, the error
    // names the application.
    const std::vector<Case> cases = {
        {"empty archive", {}, "kestro-windows-x64-gui.exe"},
        {"no ImageJ", {{"kestro-windows-x64-gui.exe", "app"}}, "ImageJ-win64.exe"},
        {"no application", {{"ImageJ-win64.exe", "ij"}, {"lib/x.jar", "x"}}, "kestro-windows-x64-gui.exe"},
        {"a folder named like the application",
         {{"kestro-windows-x64-gui.exe/", ""}, {"ImageJ-win64.exe", "ij"}},
         "kestro-windows-x64-gui.exe"},
        {"the build two levels down",
         {{"a/b/kestro-windows-x64-gui.exe", "app"}, {"a/b/ImageJ-win64.exe", "ij"}},
         "kestro-windows-x64-gui.exe"},
        {"only macOS litter", {{"__MACOSX/", ""}, {"__MACOSX/._x", "fork"}}, "kestro-windows-x64-gui.exe"},
    };
    start_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the parent clears the instance together with its backup and temp siblings, so
        // no round can pass or fail on what the one before left behind.
        fs::remove_all(instance().parent_path());
        write_tree(instance(), kOldTree);
        serve("/Kestro-Win64.zip", make_zip(c.entries));

        auto messages = run(release_for(server_url("/Kestro-Win64.zip")));

        // Extracting comes before the Error: the check works on the unpacked tree in the temp
        // folder, and the swap has not begun, which is why the old tree is still whole.
        EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Error");
        EXPECT_EQ(error_of(messages), "Installation failed: the new build has no " + c.missing);
        EXPECT_TREE(instance(), kOldTree);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(InstallRelease, RemovesLeftoversOfAnInterruptedRunAndProceeds) {
    write_tree(instance(), kOldTree);
    write_tree(temp(), {{"half-extracted.dll", "junk"}, {"deep/", ""}, {"deep/er.txt", "junk"}});
    // This backup may be thrown away only because an instance stands beside it. When the backup is
    // the only tree, it has to be kept, as a later test checks.
    write_tree(backup(), {{"stale-backup.txt", "junk"}});
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();

    auto messages = run(release_for(server_url("/Kestro-Win64.zip")));

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed") << error_of(messages);
    EXPECT_TREE(instance(), kNewTree);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(InstallRelease, ReleaseWithoutAWindowsDownloadFailsBeforeAnyRequest) {
    start_server();
    auto release = release_for(server_url("/Kestro-Win64.zip"));
    // Takes out the Windows entry, which release_for() puts last. The entry added instead has the
    // right platform, so only its file name can rule it out.
    release.downloads.pop_back();
    // Case matters: "win64.zip" is not the Windows download.
    release.downloads.push_back({"windows", server_url("/kestro-win64.zip"), "windows", std::nullopt, std::nullopt});

    auto messages = run(release);

    // Exactly one message: the task fails while choosing the download, before it reports
    // Downloading.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], WorkerMessage(domain::Error{"No compatible download found for your platform"}));
    EXPECT_EQ(hits("/kestro-win64.zip") + hits("/Kestro-MacOS.zip"), 0);
}

TEST_F(InstallRelease, TheFirstWindowsDownloadInListOrderIsUsed) {
    // Each archive carries a marker file of its own beside the two executables, so the installed
    // tree itself shows which of the two downloads was used.
    auto entries_with = [](std::string name) {
        auto entries = executables_in("");
        entries.emplace_back(std::move(name), "x");
        return entries;
    };
    serve("/first-Win64.zip", make_zip(entries_with("first.txt")));
    serve("/second-Win64.zip", make_zip(entries_with("second.txt")));
    start_server();
    auto release = release_for(server_url("/first-Win64.zip"));
    release.downloads.push_back({"again", server_url("/second-Win64.zip"), "windows", std::nullopt, std::nullopt});

    auto messages = run(release);

    EXPECT_EQ(messages.back(), WorkerMessage(domain::Installed{"2.0.0"}));
    EXPECT_TREE(instance(), with_executables({{"first.txt", "x"}}));
    EXPECT_EQ(hits("/second-Win64.zip"), 0);
}

TEST_F(InstallRelease, ArchiveIsOneFileNameInAnOwnerOnlyDownloadFolder) {
    const std::string zip = make_zip(kNewEntries);
    serve("/Kestro-Win64.zip", zip);
    serve("/Kestro-Win64.zip.sha256", sha256_hex(zip));
    start_server();
    const fs::path downloads = state::downloads_dir(state::data_dir());
    // The archive is complete on disk while the swap runs.
    std::vector<fs::path> listing;
    InstallOptions options;
    // The rename seam serves as a probe here. It is called during the swap, when the archive is
    // still on disk, notes what the download folder holds and then does the real rename, so the
    // install goes on as usual.
    options.rename = [&](const fs::path& from, const fs::path& to) {
        for (const auto& e : fs::directory_iterator(downloads)) listing.push_back(e.path().filename());
        return platform::rename_replace(from, to);
    };
    // A space, a slash and a backslash each turn into "-", and dots stay: "../x/y" gives "..-x-y"
    // between the "KestroLauncher-" prefix and ".zip". No separator is left, so the name cannot
    // lead out of the download folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.2 beta 3", "KestroLauncher-1.2-beta-3.zip"},
        {"../x/y", "KestroLauncher-..-x-y.zip"},
        {"a\\b c", "KestroLauncher-a-b-c.zip"},
        // Windows drops a dot or space only at a name's end, and ".zip" ends these;
        // a device name (CON) is one only as the whole name before the extension.
        {"1.0.", "KestroLauncher-1.0..zip"},
        {"1.0 ", "KestroLauncher-1.0-.zip"},
        {"..", "KestroLauncher-...zip"},
        {"CON", "KestroLauncher-CON.zip"},
    };
    for (const auto& [version, name] : cases) {
        SCOPED_TRACE(version);
        // One install may rename more than once, since an update moves the old tree away before it
        // places the new one, and each call adds to the listing. It is cleared for each version,
        // and only its first entry is looked at.
        listing.clear();
        auto messages = run(
            release_for(server_url("/Kestro-Win64.zip"), std::nullopt, server_url("/Kestro-Win64.zip.sha256"), version),
            options);
        EXPECT_EQ(messages.back(), WorkerMessage(domain::Installed{version}));
        // An ASSERT, because front() on an empty vector is undefined; it would be empty if the
        // swap was never reached.
        ASSERT_FALSE(listing.empty());
        EXPECT_EQ(listing.front(), name);
        EXPECT_EQ(fs::status(downloads).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(downloads)) << "the archive is deleted after the install";
        EXPECT_TRUE(temp_files().empty()) << "nothing in the shared temporary directory";
    }
}

TEST_F(InstallRelease, AVersionNoFileNameCanHoldIsRefusedBeforeAnyRequest) {
    write_tree(instance(), kOldTree);
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();
    const std::string why_not = ", which Windows does not allow in a file name";
    // The expected texts quote the version with its special characters escaped: a newline shows as
    // \n and a zero byte as \x00. The zero-byte case passes its length, 3, because a string built
    // from a plain literal would end at the zero. The literal is split in two so that the 2 is not
    // read as part of an octal escape. Byte 0xff cannot occur in valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.0:evil", R"("1.0:evil" cannot be part of a file name: it holds ':')" + why_not},
        {"1<2", R"("1<2" cannot be part of a file name: it holds '<')" + why_not},
        {"1>2", R"("1>2" cannot be part of a file name: it holds '>')" + why_not},
        {"1|2", R"("1|2" cannot be part of a file name: it holds '|')" + why_not},
        {"1.0?", R"("1.0?" cannot be part of a file name: it holds '?')" + why_not},
        {"1.*", R"("1.*" cannot be part of a file name: it holds '*')" + why_not},
        {"1\"0", R"("1\"0" cannot be part of a file name: it holds '"')" + why_not},
        {"1.0\n", R"("1.0\n" cannot be part of a file name: it holds a control character)"},
        {std::string("1\0"
                     "2",
                     3),
         R"("1\x002" cannot be part of a file name: it holds a control character)"},
        {"1.0\xff", R"("1.0\xff" cannot be part of a file name: it is not valid UTF-8)"},
    };
    for (const auto& [version, why] : cases) {
        SCOPED_TRACE(version);
        auto messages = run(release_for(server_url("/Kestro-Win64.zip"), std::nullopt, std::nullopt, version));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], WorkerMessage(domain::Error{"Installation failed: Release version " + why}));
        EXPECT_TRUE(download_files().empty());
        EXPECT_TREE(instance(), kOldTree);
    }
    // Counted over all the rounds together, so a single request in one of them would fail this.
    EXPECT_EQ(hits("/Kestro-Win64.zip"), 0);
    // The archive stage refuses such a version by itself as well.
    std::atomic<bool> cancel{false};
    // Calls the stage directly, without the check install_release makes beforehand, so the refusal
    // here can only come from fetch_archive itself.
    auto fetched = fetch_archive(
        domain::ApiDownload{"windows", server_url("/Kestro-Win64.zip"), "windows", std::nullopt, std::nullopt},
        "1.0:evil", state::downloads_dir(state::data_dir()), cancel, {});
    ASSERT_FALSE(fetched);
    // Compares the kind of failure as well as its text. cases[0] is the entry for this same
    // version, "1.0:evil".
    EXPECT_EQ(fetched.error(),
              (FetchFailure{FetchFailure::Kind::Failed, "Installation failed: Release version " + cases[0].second}));
}

TEST_F(InstallRelease, FailedDownloadReportsTheLastAttemptAndLeavesTheOldTree) {
    serve("/mirror-Win64.zip", make_zip(kNewEntries));
    start_server();
    struct Case {
        const char* name;
        std::optional<std::string> mirror;
        std::string failing_url;  // named in the error
    };
    // The error has to name the URL tried last: the primary when there is no mirror, otherwise the
    // mirror. The last case uses a port where no server is expected to listen, so the connection
    // itself fails instead of an HTTP status coming back.
    const std::vector<Case> cases = {
        {"primary only", std::nullopt, server_url("/missing-Win64.zip")},
        {"primary and mirror", server_url("/gone-Win64.zip"), server_url("/gone-Win64.zip")},
        {"unreachable mirror", "http://127.0.0.1:1/x-Win64.zip", "http://127.0.0.1:1/x-Win64.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(instance().parent_path());
        write_tree(instance(), kOldTree);
        auto messages = run(release_for(server_url("/missing-Win64.zip"), c.mirror));
        // No Progress in between: none of the failing URLs delivers a byte of the archive.
        EXPECT_EQ(sequence_of(messages), "Downloading Error");
        std::string error = error_of(messages);
        EXPECT_TRUE(error.starts_with("Download failed: ")) << error;
        EXPECT_NE(error.find(c.failing_url), std::string::npos) << error;
        EXPECT_TREE(instance(), kOldTree);
        EXPECT_FALSE(fs::exists(temp())) << "nothing on disk changes before the archive is complete";
    }

    SCOPED_TRACE("working mirror");
    // Starts from the old tree that the last failing round left in place, so it also shows that an
    // update goes through after failed attempts.
    auto messages = run(release_for(server_url("/missing-Win64.zip"), server_url("/mirror-Win64.zip")));
    EXPECT_EQ(messages.back(), WorkerMessage(domain::Installed{"2.0.0"}));
    EXPECT_TREE(instance(), kNewTree);
}

TEST_F(InstallRelease, CancellingDuringTheDownloadGivesCancelledAndNeverError) {
    write_tree(instance(), kOldTree);
    serve_gated(server_.server(), "/slow-Win64.zip", make_zip(kNewEntries), gate_);
    // The mirror serves a complete archive. If a cancel were taken for a failed primary, the task
    // would go on to the mirror and end in Installed, and the expected sequence below would not
    // match.
    serve("/mirror-Win64.zip", make_zip(kNewEntries));
    start_server();
    auto cancel = messages::make_cancel_flag();
    auto [sender, receiver] = messages::make_channel<WorkerMessage>();
    // The init-capture gives the task a sender of its own, while everything else is used by
    // reference and has to live until the join.
    std::thread task([&, sender = sender] {
        install_release(state::default_context(),
                        release_for(server_url("/slow-Win64.zip"), server_url("/mirror-Win64.zip")),
                        messages::TaskReporter(sender, nullptr, cancel));
    });

    // Cancel once the first bytes are in, then let the rest of the body flow.
    std::vector<WorkerMessage> messages;
    (void)test::wait_until(
        [&] {
            // Each poll may find only some of the messages, so they are collected across polls.
            // The last one being a Progress shows that bytes have arrived while the gate still
            // holds the rest back.
            auto more = drain(receiver);
            messages.insert(messages.end(), more.begin(), more.end());
            return !messages.empty() && std::holds_alternative<domain::Progress>(messages.back());
        },
        std::chrono::seconds(20), std::chrono::milliseconds(1));
    // The order matters. If the gate opened first, the rest of the archive could arrive and be
    // installed before the flag was set.
    cancel->store(true);
    gate_.open = true;
    task.join();
    // Read only after the join, when the task can send nothing more; otherwise the final Cancelled
    // might be missed.
    auto rest = drain(receiver);
    messages.insert(messages.end(), rest.begin(), rest.end());

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Cancelled");
    EXPECT_TREE(instance(), kOldTree);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(download_files().empty()) << "a cancelled download deletes its file and keeps no record";
}

TEST_F(InstallRelease, PublishedDigestIsCheckedBeforeAnythingIsUnpacked) {
    const std::string zip = make_zip(kNewEntries);
    const std::string digest = sha256_hex(zip);
    const std::string wrong = sha256_hex("something else");
    serve("/Kestro-Win64.zip", zip);
    // Builds two blanks, the digest in capitals and a CRLF. The reader has to trim the ends and
    // ignore case for this to match.
    serve(
        "/good.sha256", "  " + [&] {
            std::string upper = digest;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return upper;
        }() + "\r\n");
    serve("/bad.sha256", wrong + "\n");
    // The name after the digest differs from the name of the archive served here, and the install
    // still goes through: only the digest counts.
    serve("/sha256sum.sha256", digest + "  KestroOrdune-6.0.0-Win64.zip\n");
    start_server();

    struct Case {
        const char* name;
        std::string sha_url;
        std::string error;  // empty: installs
        const char* sequence;
    };
    // An empty error marks a case that must install; its sequence is left empty as well, because
    // the loop checks the full install sequence and moves on before it would be read.
    const std::vector<Case> cases = {
        {"mismatch", server_url("/bad.sha256"),
         fmt::format("Installation failed: checksum mismatch: expected {}, got {}", wrong, digest),
         "Downloading Progress+ Error"},
        // The digest is asked for first, so without it nothing is downloaded at all.
        {"checksum not served", server_url("/none.sha256"), "Installation failed: ", "Downloading Error"},
        {"matching digest, other case and blanks", server_url("/good.sha256"), "", ""},
        {"digest and file name as sha256sum writes them", server_url("/sha256sum.sha256"), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(instance().parent_path());
        write_tree(instance(), kOldTree);
        auto messages = run(release_for(server_url("/Kestro-Win64.zip"), std::nullopt, c.sha_url));
        EXPECT_TRUE(download_files().empty()) << "the archive is deleted either way";
        if (c.error.empty()) {
            EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed") << error_of(messages);
            EXPECT_TREE(instance(), kNewTree);
            continue;
        }
        EXPECT_EQ(sequence_of(messages), c.sequence);
        EXPECT_TRUE(error_of(messages).starts_with(c.error)) << error_of(messages);
        EXPECT_TREE(instance(), kOldTree);
        EXPECT_FALSE(fs::exists(temp())) << "an unverified archive is never unpacked";
    }
    // The table compares only the start of this error, so one more run checks that it also names
    // the checksum URL that could not be fetched.
    EXPECT_NE(error_of(run(release_for(server_url("/Kestro-Win64.zip"), std::nullopt, server_url("/none.sha256"))))
                  .find(server_url("/none.sha256")),
              std::string::npos);
}

TEST_F(InstallRelease, SignedAnswerIsVerifiedAgainstItsInlineDigestAndNeedsOne) {
    const std::string zip = make_zip(kNewEntries);
    const std::string digest = sha256_hex(zip);
    const std::string wrong = sha256_hex("something else");
    serve("/Kestro-Win64.zip", zip);
    serve("/bad.sha256", wrong + "\n");
    start_server();
    const std::string url = server_url("/Kestro-Win64.zip");

    struct Case {
        const char* name;
        std::optional<std::string> inline_digest;
        std::string sequence;
        std::string error;  // empty: installs
    };
    const Case cases[] = {
        {"matching", digest, "Downloading Progress+ Extracting Installed", ""},
        {"mismatch", wrong, "Downloading Progress+ Error",
         fmt::format("Installation failed: checksum mismatch: expected {}, got {}", wrong, digest)},
        {"none: refused before the download", std::nullopt, "Error",
         "Installation failed: Release signature check failed: the signed answer gives no sha256 for " + url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(instance().parent_path());
        write_tree(instance(), kOldTree);
        // The server counts over all the cases, so the last case, where nothing may be downloaded,
        // has to compare against the count from before its own run.
        int downloads_before = hits("/Kestro-Win64.zip");
        // The checksum URL leads to a wrong digest on purpose. If it were used, the "matching"
        // case would end in a mismatch; the hit count below shows as well that it isn't even
        // requested.
        auto release = release_for(url, std::nullopt, server_url("/bad.sha256"));
        // Having a TrustedAnswer at all is what makes the release count as signed. From then on
        // the inline sha256 of the download is required, and the sha256Url is left alone.
        release.trusted = domain::TrustedAnswer{3, "2099-01-01T00:00:00Z"};
        release.downloads.back().sha256 = c.inline_digest;

        auto messages = run(release);
        EXPECT_EQ(sequence_of(messages), c.sequence) << error_of(messages);
        EXPECT_EQ(hits("/bad.sha256"), 0) << "the sha256Url is not fetched for a signed answer";
        EXPECT_TREE(instance(), c.error.empty() ? kNewTree : kOldTree);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(messages), c.error);
        }
        if (!c.inline_digest) {
            EXPECT_EQ(hits("/Kestro-Win64.zip"), downloads_before) << "nothing is downloaded";
        }
    }
}

TEST_F(InstallRelease, ArchiveThatCannotBeUnpackedLeavesTheOldTree) {
    write_tree(instance(), kOldTree);
    // No digest is published for this download, so the bad bytes are noticed only when unpacking
    // begins; that is why Extracting comes before the Error.
    serve("/Kestro-Win64.zip", "this is not a zip archive");
    start_server();

    auto messages = run(release_for(server_url("/Kestro-Win64.zip")));

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Error");
    EXPECT_TRUE(error_of(messages).starts_with("Installation failed: ")) << error_of(messages);
    EXPECT_TREE(instance(), kOldTree);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(download_files().empty());
}

TEST_F(InstallRelease, FailedRenamesOfTheSwapLeaveTheOldTreeInstalled) {
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();
    struct Case {
        const char* name;
        int fail_from_call;  // calls of the seam from this one on fail (1-based)
        std::string error;
    };
    const std::vector<Case> cases = {
        {"current to backup", 1, "Installation failed: Failed to rename current instance to backup: injected 1"},
        {"new into place", 2, "Installation failed: Failed to move new instance into place: injected 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(instance().parent_path());
        write_tree(instance(), kOldTree);
        int calls = 0;
        InstallOptions options;
        // In an update the first call moves the instance to the backup, the second moves the temp
        // tree into place, and a third puts the backup back if the second failed. Only the call
        // whose number equals fail_from_call fails, so in the second case the restore goes through
        // and the old tree ends up in place again.
        options.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
            if (++calls == c.fail_from_call) return std::unexpected(fmt::format("injected {}", calls));
            return platform::rename_replace(from, to);
        };

        auto messages = run(release_for(server_url("/Kestro-Win64.zip")), options);

        EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Error");
        EXPECT_EQ(error_of(messages), c.error);
        EXPECT_TREE(instance(), kOldTree);
        // A failed swap leaves the unpacked tree where it is, unlike a failed extraction, after
        // which the temp folder is gone.
        EXPECT_TREE(temp(), kNewTree) << "the new tree waits in the temp directory";
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_TRUE(download_files().empty());
    }
}

TEST_F(InstallRelease, WhenTheRestoreFailsTooTheOldTreeIsRecoveredFromTheBackup) {
    write_tree(instance(), kOldTree);
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();
    int calls = 0;
    InstallOptions options;
    options.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        // With >= the first rename works and each later one fails: the old tree reaches the
        // backup, the new one can't be placed, and the restore fails too. That makes the three
        // calls expected below and leaves no instance, only the backup and the temp tree.
        if (++calls >= 2) return std::unexpected(std::string("injected"));
        return platform::rename_replace(from, to);
    };

    auto messages = run(release_for(server_url("/Kestro-Win64.zip")), options);

    EXPECT_EQ(error_of(messages), "Installation failed: Failed to move new instance into place: injected");
    EXPECT_EQ(calls, 3) << "the restore was tried";
    EXPECT_FALSE(fs::exists(instance()));
    EXPECT_TREE(backup(), kOldTree);
    EXPECT_TREE(temp(), kNewTree);

    // What the next start does before it looks for an installed build.
    EXPECT_EQ(recover_interrupted_swap(state::data_dir(), platform::rename_replace), true);
    EXPECT_TREE(instance(), kOldTree);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(InstallRelease, BackupLeftByARunKilledMidSwapIsNeverDeletedWhileItIsTheOnlyTree) {
    // The state after a kill between the two renames: no instance, the old tree in the backup.
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();
    struct Case {
        const char* name;
        bool fail_placing;
    };
    for (const auto& c : {Case{"new tree placed", false}, Case{"placing the new tree fails", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(instance().parent_path());
        write_tree(backup(), kOldTree);
        InstallOptions options;
        // Fails by source path, not by call number. The backup has to be moved too in this
        // scenario, so the calls don't have the numbers they have in a plain update. Only moves
        // out of the temp folder fail, and the renames that save the old tree still work.
        options.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
            if (c.fail_placing && from == temp()) return std::unexpected(std::string("injected"));
            return platform::rename_replace(from, to);
        };

        auto messages = run(release_for(server_url("/Kestro-Win64.zip")), options);

        // The backup is gone in both outcomes, for different reasons: either the new tree is in
        // place and it is no longer needed, or it has been moved back and is the instance again.
        EXPECT_FALSE(fs::exists(backup()));
        if (c.fail_placing) {
            EXPECT_EQ(error_of(messages), "Installation failed: Failed to move new instance into place: injected");
            EXPECT_TREE(instance(), kOldTree);
        } else {
            EXPECT_EQ(messages.back(), WorkerMessage(domain::Installed{"2.0.0"}));
            EXPECT_TREE(instance(), kNewTree);
        }
    }
}

TEST_F(InstallRelease, AnInstallFromTheArchiveForgetsTheRecordOfInstalledFiles) {
    write_tree(instance(), kOldTree);
    // A record of the old tree, as an update by manifest leaves it: it must not vouch for the new one.
    test::write_file(installed_files_path(state::data_dir()), R"({"format": 1, "files": []})");
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();
    EXPECT_EQ(sequence_of(run(release_for(server_url("/Kestro-Win64.zip")))),
              "Downloading Progress+ Extracting Installed");
    EXPECT_TREE(instance(), kNewTree);
    EXPECT_FALSE(fs::exists(installed_files_path(state::data_dir())));
}

TEST_F(InstallRelease, UsesTheFoldersOfItsContextRatherThanTheEnvironment) {
    const std::string zip = make_zip(kNewEntries);
    TempDir data;
    bool download_folder_ready = false;
    server_.server().Get("/Kestro-Win64.zip", [&](const httplib::Request&, httplib::Response& res) {
        // The archive is written into the context's data folder, not the environment's.
        download_folder_ready = fs::is_directory(state::downloads_dir(data.path()));
        res.set_content(zip, "application/zip");
    });
    serve("/Kestro-Win64.zip.sha256", sha256_hex(zip));
    start_server();
    state::Context context = state::default_context();
    // Only the context points to this folder; the environment still leads to the fixture's own.
    // Code that asked state::data_dir() instead of its context would leave traces there, which the
    // checks at the end look for.
    context.data_dir = data.path();

    auto [sender, receiver] = messages::make_channel<WorkerMessage>();
    install_release(context,
                    release_for(server_url("/Kestro-Win64.zip"), std::nullopt, server_url("/Kestro-Win64.zip.sha256")),
                    messages::TaskReporter(sender, nullptr, messages::make_cancel_flag()));

    EXPECT_EQ(drain(receiver).back(), WorkerMessage(domain::Installed{"2.0.0"}));
    EXPECT_TREE(state::instance_dir(data.path()), kNewTree);
    EXPECT_TRUE(download_folder_ready);
    EXPECT_FALSE(fs::exists(instance())) << "the environment's data folder stays untouched";
    EXPECT_FALSE(fs::exists(state::downloads_dir(state::data_dir())));
    EXPECT_TRUE(names_in(state::downloads_dir(data.path())).empty()) << "the archive is deleted once installed";
}

TEST_F(InstallRelease, CompletesItsWorkWhenTheWindowHasGone) {
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();
    // The receiver is then moved into a block of its own and destroyed there, so the channel has
    // no reader before the task sends its first message. The install must not stop because its
    // messages go nowhere.
    auto [sender, receiver] = messages::make_channel<WorkerMessage>();
    { auto dropped = std::move(receiver); }

    install_release(state::default_context(), release_for(server_url("/Kestro-Win64.zip")),
                    messages::TaskReporter(sender, nullptr, messages::make_cancel_flag()));

    EXPECT_TREE(instance(), kNewTree);
}

// The window of a task started while it is being made: the test says when (and
// whether) it came up.
class WindowComingUp final : public messages::RepaintHandle {
public:
    void request_repaint() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
    bool wait_until_shown() override {
        // Set before blocking, or the test could never see that the task is waiting: get() returns
        // only after the test itself has answered.
        asked_ = true;
        return answer_.get();
    }
    // May be called once per object, because a promise throws when its value is set a second time;
    // each round of the test therefore makes a new window. It also has to be called, or the task
    // waits on and the join never returns.
    void come_up(bool shown) { decided_.set_value(shown); }
    bool asked() const { return asked_; }

private:
    // Must stay declared before answer_, whose initialiser takes the future from it.
    std::promise<bool> decided_;
    // Shared, because get() on a plain future works only once, while a shared one gives the same
    // answer each time it is asked.
    std::shared_future<bool> answer_ = decided_.get_future().share();
    std::atomic<bool> asked_{false};
};

TEST_F(InstallRelease, AFirstInstallDownloadsBeforeTheWindowIsUpAndUnpacksOnlyOnceItIs) {
    const std::string zip = make_zip(kNewEntries);
    serve("/Kestro-Win64.zip", zip);
    serve("/Kestro-Win64.zip.sha256", sha256_hex(zip) + "\n");
    start_server();
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "the window came up" : "the window never came up");
        auto window = std::make_shared<WindowComingUp>();
        auto [sender, receiver] = messages::make_channel<WorkerMessage>();
        std::thread task([&, sender = sender] {
            install_release(
                state::default_context(),
                release_for(server_url("/Kestro-Win64.zip"), std::nullopt, server_url("/Kestro-Win64.zip.sha256")),
                messages::TaskReporter(sender, window, messages::make_cancel_flag()));
        });
        // EXPECT and not ASSERT: an ASSERT would leave the function while the thread is still
        // joinable, and destroying such a thread ends the whole test program.
        EXPECT_TRUE(wait_until([&] { return window->asked(); }, std::chrono::seconds(20)));
        auto before = drain(receiver);
        EXPECT_EQ(sequence_of(before), "Downloading Progress+") << "the whole archive is in, nothing unpacked yet";
        EXPECT_FALSE(fs::exists(instance()));
        EXPECT_FALSE(fs::exists(temp()));
        // With true the task goes on to unpack and install. With false it ends without a further
        // message, not even an Error or Cancelled, and deletes the archive.
        window->come_up(shown);
        task.join();
        auto after = drain(receiver);
        if (shown) {
            EXPECT_EQ(sequence_of(after), "Extracting Installed");
            EXPECT_TREE(instance(), kNewTree);
        } else {
            EXPECT_TRUE(after.empty()) << "no window reads it: " << sequence_of(after);
            EXPECT_FALSE(fs::exists(instance())) << "the start without a window installs nothing";
        }
        EXPECT_FALSE(fs::exists(temp()));
        EXPECT_TRUE(download_files().empty()) << "the verified archive goes either way";
        (void)platform::remove_tree(instance());
    }
}

TEST(RecoverInterruptedSwap, RestoresTheBackupOnlyWhenNoInstanceExists) {
    struct Case {
        const char* name;
        bool instance;
        bool backup;
        bool restored;
    };
    // The backup goes back only in the last case, where it is the only tree. With an instance
    // beside it, both are left as they are and the call answers false; clearing the stale backup
    // is left to the next install.
    const std::vector<Case> cases = {
        {"nothing there", false, false, false},
        {"installed, no backup", true, false, false},
        {"installed and a stale backup", true, true, false},
        {"only the backup", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDataHome home;
        fs::path instance = state::instance_dir(state::data_dir());
        fs::path backup = instance.parent_path() / "snapshot-old";
        if (c.instance) write_tree(instance, {{"current.txt", "current"}});
        if (c.backup) write_tree(backup, {{"old.txt", "old"}});

        EXPECT_EQ(recover_interrupted_swap(state::data_dir(), platform::rename_replace), c.restored);

        if (c.restored) {
            EXPECT_TREE(instance, (Tree{{"old.txt", "old"}}));
            EXPECT_FALSE(fs::exists(backup));
        } else {
            EXPECT_EQ(fs::exists(instance), c.instance);
            EXPECT_EQ(fs::exists(backup), c.backup);
        }
    }
}

TEST(FlattenSingleDirectory, LiftsOnlyALoneFolderAndLeavesOtherLayoutsAlone) {
    struct Case {
        const char* name;
        Tree before;
        Tree after;
    };
    // In the cases with "app/app", the inner folder has to end up under the very name that the
    // outer one occupies, so the outer one must first give way to another name. That name may
    // itself be taken by an entry inside, as "app-flattening" is, and such an entry must still
    // arrive untouched. Litter is dropped only when exactly one real folder is left beside it.
    const std::vector<Case> cases = {
        {"lone folder",
         {{"K/", ""}, {"K/a.exe", "a"}, {"K/lib/x.jar", "x"}},
         {{"a.exe", "a"}, {"lib/", ""}, {"lib/x.jar", "x"}}},
        {"folder holding a folder of its own name",
         {{"app/app/x.txt", "x"}, {"app/y.txt", "y"}},
         {{"app/", ""}, {"app/x.txt", "x"}, {"y.txt", "y"}}},
        {"... and entries named like the folder's step-aside names",
         {{"app/app/x.txt", "x"}, {"app/app-flattening", "f"}, {"app/app-flattening-1/", ""}},
         {{"app/", ""}, {"app/x.txt", "x"}, {"app-flattening", "f"}, {"app-flattening-1/", ""}}},
        {"several entries",
         {{"K/a.exe", "a"}, {"readme.txt", "r"}},
         {{"K/", ""}, {"K/a.exe", "a"}, {"readme.txt", "r"}}},
        {"a single file", {{"a.exe", "a"}}, {{"a.exe", "a"}}},
        {"two nested levels: only one is lifted", {{"a/b/c.txt", "c"}}, {{"b/", ""}, {"b/c.txt", "c"}}},
        {"macOS litter beside the folder is dropped",
         {{"__MACOSX/K/._a.exe", "fork"}, {".DS_Store", "ds"}, {"K/a.exe", "a"}},
         {{"a.exe", "a"}}},
        {"macOS litter beside several entries stays",
         {{"__MACOSX/", ""}, {"K/a.exe", "a"}, {"b.txt", "b"}},
         {{"__MACOSX/", ""}, {"K/", ""}, {"K/a.exe", "a"}, {"b.txt", "b"}}},
        {"a lone __MACOSX is not a build folder",
         {{"__MACOSX/._a", "fork"}},
         {{"__MACOSX/", ""}, {"__MACOSX/._a", "fork"}}},
        {"empty", {}, {}},
        {"an empty lone folder is lifted away", {{"only/", ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_tree(dir / "t", c.before);
        // Success only means that no error came up; it doesn't tell whether a folder was lifted.
        // Layouts that are left alone succeed as well, so the tree comparison is what decides.
        ASSERT_TRUE(flatten_single_directory(dir / "t"));
        EXPECT_TREE(dir / "t", c.after);
    }

    TempDir dir;
    auto missing = flatten_single_directory(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read temp directory: ")) << missing.error();
}

// ---- a real installing process killed part-way ---------------------------------

// Where the helper stops so that it can be killed there.
struct KillPoint {
    std::string name;
    // As used below, this is "none" for no pause, "extracting" for the start of the extraction,
    // and "before:" or "after:" with a folder name for the two sides of the rename to that folder.
    std::string pause;     // the helper's pause argument
    std::string expected;  // the state the kill must leave; empty when timing decides
    // The download has no pause in the helper; the test waits for the gated server to have sent
    // the first half instead of for the marker file.
    bool at_download = false;
    std::chrono::milliseconds delay{0};  // after the helper says it reached the point
};

// SIGKILL cannot be caught, so no destructor or cleanup of the helper runs, and the disk stays as
// it was at that moment. A failed ASSERT in here returns from this function only; the calling test
// goes on.
void kill_and_reap(platform::ChildProcess& child) {
    ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
    ASSERT_TRUE(wait_until([&] {
        // Polls until there is an exit status, or an error, which also ends the wait. A killed
        // child stays in the process table until its status has been read.
        auto r = child.try_wait();
        return !r || r->has_value();
    }));
}

TEST_F(InstallRelease, KilledInstallerLeavesAWholeTreeAndTheNextRunInstalls) {
    // Many files make the extraction long enough to be caught in the middle.
    std::vector<std::pair<std::string, std::string>> entries = {{"kestro-windows-x64-gui.exe", "new build"},
                                                                {"ImageJ-win64.exe", "imagej"}};
    Tree new_tree = {{"kestro-windows-x64-gui.exe", "new build"}, {"ImageJ-win64.exe", "imagej"}, {"lib/", ""}};
    // Gives 400 files of 2000 bytes each, filled with a letter that repeats every 26 files:
    // lib/part027.jar holds 2000 times "b". A file that was mixed up or cut short shows in the
    // comparison.
    for (int i = 0; i < 400; ++i) {
        std::string name = fmt::format("lib/part{:03}.jar", i);
        entries.emplace_back(name, std::string(2000, static_cast<char>('a' + i % 26)));
        new_tree[name] = entries.back().second;
    }
    const std::string zip = make_zip(entries);
    serve("/Kestro-Win64.zip", zip);
    serve_gated(server_.server(), "/stalled-Win64.zip", zip, gate_);
    start_server();

    // Pausing on either side of a rename makes the outcome certain: before the move to
    // snapshot-old the old tree is in place, after it the tree is only in the backup, and after
    // the move to snapshot the new tree stands. The points within the extraction depend on timing,
    // so they accept each state with a whole tree.
    const std::vector<KillPoint> points = {
        {"during the download", "none", "old in place", true},
        {"as extraction starts", "extracting", ""},
        {"during extraction", "extracting", "", false, std::chrono::milliseconds(3)},
        {"later in extraction", "extracting", "", false, std::chrono::milliseconds(15)},
        {"before the instance moves to the backup", "before:snapshot-old", "old in place"},
        {"between the two renames", "after:snapshot-old", "old in the backup only"},
        {"before the backup is removed", "after:snapshot", "new in place"},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        fs::remove_all(instance().parent_path());
        write_tree(instance(), kOldTree);
        // The helper makes this file when it gets to its pause. It has to be removed before each
        // round, or the file of the round before would count as reached at once.
        fs::path marker = tmp_ / "reached";
        fs::remove(marker);

        std::string url = server_url(point.at_download ? "/stalled-Win64.zip" : "/Kestro-Win64.zip");
        // A separate process is needed because the kill must stop the installer alone; a thread
        // could not be stopped that way without taking the test with it.
        auto child = platform::spawn_process(KESTRO_INSTALL_HELPER, {url, "2.0.0", point.pause, marker.string()});
        ASSERT_TRUE(child) << child.error();
        bool reached =
            wait_until([&] { return point.at_download ? gate_.first_half_sent.load() : fs::exists(marker); });
        ASSERT_TRUE(reached);
        std::this_thread::sleep_for(point.delay);
        kill_and_reap(*child);
        gate_.first_half_sent = false;

        // Whatever the moment, one whole tree is there: the old or the new one in place,
        // or the old one alone in the backup (which the next run puts back).
        Tree in_place = read_tree(instance());
        // The backup is looked at only when neither tree is in place, and it counts only if there
        // is no instance at all. A part of a tree in the instance folder is therefore a failure
        // even when the backup is whole.
        std::string state = in_place == kOldTree   ? "old in place"
                            : in_place == new_tree ? "new in place"
                            : !fs::exists(instance()) && read_tree(backup()) == kOldTree
                                ? "old in the backup only"
                                : fmt::format("no whole tree ({} entries in place)", in_place.size());
        if (point.expected.empty()) {
            EXPECT_FALSE(state.starts_with("no whole tree")) << state;
        } else {
            EXPECT_EQ(state, point.expected);
        }

        // Runs the same helper without a pause on whatever the kill left behind. It must clean up
        // or recover by itself and print just the one word, within 60 seconds.
        auto second = platform::run_and_capture(KESTRO_INSTALL_HELPER,
                                                {server_url("/Kestro-Win64.zip"), "2.0.0", "none", marker.string()},
                                                std::chrono::seconds(60));
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(*second, "Installed\n");
        EXPECT_TREE(instance(), new_tree);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_FALSE(fs::exists(temp()));
    }
}

TEST_F(InstallRelease, TheMirrorContinuesThePrimarysPartialArchiveAndTheDigestDecides) {
    auto entries = kNewEntries;
    // Random bytes hardly compress, so the archive stays well above 600 KiB and the cut at 40 %
    // falls in the middle of real data.
    entries.emplace_back("lib/big.bin", test::random_bytes(600 * 1024, 1));
    Tree tree = kNewTree;
    tree["lib/big.bin"] = entries.back().second;
    const std::string zip = make_zip(entries);
    const std::size_t drop = zip.size() * 4 / 10;
    serve("/Kestro-Win64.zip.sha256", sha256_hex(zip));
    start_server();
    std::string corrupted = zip;
    // Changes one byte in every 4096, and only in the part that the primary delivers before it
    // drops. XOR with a non-zero value always alters the byte, while the length stays the same, so
    // the mirror can continue the file without noticing and only the digest shows the damage.
    for (std::size_t i = 0; i < drop; i += 4096) corrupted[i] = static_cast<char>(corrupted[i] ^ 0x5a);

    struct Case {
        const char* name;
        std::string primary_body;  // the primary drops at 40 % and then answers 503
        // An empty string stands for a request without a range. With an archive of 1000 bytes and
        // a drop at 400, the first case asks for "bytes=400-" and gets 600 bytes. The second gets
        // the same 600, fails the digest and fetches all 1000 again, 1600 in total.
        std::vector<std::string> mirror_ranges;
        std::size_t mirror_bytes;
    };
    const std::vector<Case> cases = {
        {"the same bytes: only the rest travels", zip, {fmt::format("bytes={}-", drop)}, zip.size() - drop},
        {"other bytes: discarded, then fetched whole once",
         corrupted,
         {fmt::format("bytes={}-", drop), ""},
         zip.size() - drop + zip.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole data folder, so that no partial archive or resume record from the
        // other case can change which ranges are asked for.
        fs::remove_all(home_.data_dir());
        write_tree(instance(), kOldTree);
        // Both servers are made anew for each case, so the mirror's log and byte count start at
        // nothing.
        test::RangeServer primary({.body = c.primary_body, .drop_after = drop, .later_status = 503});
        test::RangeServer mirror({.body = zip, .etag = "\"mirror\""});

        // Keeps what the run prints to stderr out of the test output; the captured text is not
        // looked at.
        testing::internal::CaptureStderr();
        auto messages = run(release_for(primary.url("/Kestro-Win64.zip"), mirror.url("/Kestro-Win64.zip"),
                                        server_url("/Kestro-Win64.zip.sha256")));
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed") << error_of(messages);
        EXPECT_TREE(instance(), tree);
        std::vector<std::string> ranges;
        for (const auto& request : mirror.log()) ranges.push_back(request.range);
        EXPECT_EQ(ranges, c.mirror_ranges);
        EXPECT_EQ(mirror.body_bytes_served(), c.mirror_bytes);
        EXPECT_TRUE(download_files().empty());
    }
}

TEST_F(InstallRelease, AnAbandonedPartialDownloadGoesWhenAnotherVersionIsFetchedOrInstalledOrSkipped) {
    // It has only one of the two executables, which doesn't matter, as this version is never fully
    // downloaded. Random content keeps the archive large enough for the drop at 200 KiB to come
    // before its end.
    const std::string zip_1_1 = make_zip({{"kestro-windows-x64-gui.exe", test::random_bytes(600 * 1024, 5)}});
    serve("/Kestro-1.2.0-Win64.zip", make_zip(kNewEntries));
    start_server();
    const fs::path downloads = state::downloads_dir(state::data_dir());
    using Names = std::set<std::string>;
    struct Case {
        const char* name;
        std::function<std::vector<WorkerMessage>()> then;
        const char* sequence;
        Names left;  // in the download folder afterwards
    };
    const std::vector<Case> cases = {
        {"an update to 1.2.0",
         [&] { return run(release_for(server_url("/Kestro-1.2.0-Win64.zip"), std::nullopt, std::nullopt, "1.2.0")); },
         "Downloading Progress+ Extracting Installed",
         {}},
        // The download of 1.2.0 started, so only its own partial file may stay.
        {"an update to 1.2.0 that fails",
         [&] { return run(release_for(server_url("/missing-Win64.zip"), std::nullopt, std::nullopt, "1.2.0")); },
         "Downloading Error",
         {"KestroLauncher-1.2.0.zip", "KestroLauncher-1.2.0.zip.resume"}},
        {"a Skip of 1.1.0",
         [&] {
             // Calls the clean-up itself and not an install, so no messages come back; the empty
             // list matches the empty sequence of this case.
             remove_downloads_of(downloads, "1.1.0");
             return std::vector<WorkerMessage>{};
         },
         "",
         {"KestroLauncher-1.2.0.zip", "KestroLauncher-1.2.0.zip.resume"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state::data_dir());
        write_tree(instance(), kOldTree);
        // 1.1.0 stopped half-way, and its manifest's fetch was killed.
        test::RangeServer dropping({.body = zip_1_1, .drop_after = 200 * 1024, .later_status = 503});
        auto first = run(release_for(dropping.url("/Kestro-1.1.0-Win64.zip"), std::nullopt, std::nullopt, "1.1.0"));
        ASSERT_EQ(sequence_of(first), "Downloading Progress+ Error");
        // Adds to the partial archive of 1.1.0 a cut-off manifest and a temporary file of its
        // record, then a partial archive of 1.2.0 with its record. The clean-up thus has to tell
        // the versions apart by name, and not simply empty the folder.
        test::write_file(downloads / "KestroLauncher-1.1.0.manifest.json", "{\"format\": 1, \"fi");
        test::write_file(downloads / "KestroLauncher-1.1.0.zip.resume.tmp-4242", "{");
        test::write_file(downloads / "KestroLauncher-1.2.0.zip", "part of 1.2.0");
        test::write_file(downloads / "KestroLauncher-1.2.0.zip.resume", "{}");

        auto messages = c.then();
        EXPECT_EQ(sequence_of(messages), c.sequence) << error_of(messages);
        Names left;
        for (const auto& name : download_files()) left.insert(name.string());
        // In the Skip case this one name is taken out before the comparison, so the test says
        // nothing about whether it stays. c.name is a plain pointer; the std::string makes this a
        // comparison of text and not of addresses.
        if (c.name == std::string("a Skip of 1.1.0")) left.erase("KestroLauncher-1.1.0.zip.resume.tmp-4242");
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(InstallRelease, ADownloadFolderThatIsALinkIsReplacedAndNothingIsWrittenThroughIt) {
    serve("/Kestro-Win64.zip", make_zip(kNewEntries));
    start_server();
    const fs::path downloads = state::downloads_dir(state::data_dir());
    const TempDir elsewhere;
    const Tree outside = {{"precious.txt", "the user's own"}};
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // The three cases differ in how they look to a careless check. The first passes for a folder
    // when links are followed, the second seems not to exist although its name is taken, and the
    // third exists but can hold nothing.
    const std::vector<Case> cases = {
        {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(elsewhere.path(), downloads); }},
        {"a link to a folder that is gone", [&] { fs::create_directory_symlink(elsewhere / "gone", downloads); }},
        {"a file", [&] { test::write_file(downloads, "not a folder"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and doesn't go into its target, so clearing up after
        // the round before leaves the folder elsewhere untouched.
        fs::remove_all(state::data_dir());
        write_tree(instance(), kOldTree);
        write_tree(elsewhere.path(), outside);
        c.plant();

        // The first run meets what was planted and has to replace it; the second meets the folder
        // that the first one made and must simply use it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto messages = run(release_for(server_url("/Kestro-Win64.zip")));
            EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed") << error_of(messages);
        }
        EXPECT_TREE(instance(), kNewTree);
        EXPECT_TREE(elsewhere.path(), outside) << "nothing written or removed through the link";
        // symlink_status doesn't follow links, so a link that leads to a folder would fail here,
        // while a plain status check would let it pass.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(downloads))) << "the launcher's own folder again";
        EXPECT_EQ(fs::status(downloads).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(InstallRelease, ADiskTooSmallFailsWithItsTextAndGivesTheSpaceBack) {
    // The whole data folder on a 1 MiB volume: the download folder and the instances.
    test::SmallVolume volume(home_.data_dir(), 1024 * 1024);
    if (!volume.skip_reason().empty()) GTEST_SKIP() << volume.skip_reason();

    // Each archive meets the 1 MiB volume differently. The random 2 MiB stay larger than the
    // volume even when zipped, the random 600 KiB fit, and the 2 MiB of one repeated letter shrink
    // to a small archive that fits but doesn't fit once unpacked.
    const std::string large = make_zip({{"kestro-windows-x64-gui.exe", test::random_bytes(2 * 1024 * 1024, 2)}});
    const std::string medium = make_zip({{"kestro-windows-x64-gui.exe", test::random_bytes(600 * 1024, 3)}});
    const std::string unpacks_large = make_zip({{"kestro-windows-x64-gui.exe", std::string(2 * 1024 * 1024, 'z')}});
    // A few kilobytes of content, but every file takes a page of the volume.
    std::vector<std::pair<std::string, std::string>> small_files;
    // With pages of 4096 bytes, 400 files of 100 bytes are only 40,000 bytes of content but take
    // 1,638,400 bytes of the volume, which has 1,048,576. A check of the sizes alone lets them
    // through, so the disk fills up while unpacking.
    for (int i = 0; i < 400; ++i) small_files.emplace_back(fmt::format("lib/{:03}.txt", i), std::string(100, 's'));
    const std::string many_pages = make_zip(small_files);
    serve("/large-Win64.zip", large);
    serve("/unpacks-large-Win64.zip", unpacks_large);
    serve("/many-pages-Win64.zip", many_pages);
    start_server();
    test::RangeServer held({.body = medium, .hold_at = 200 * 1024});

    const fs::path downloads = state::downloads_dir(state::data_dir());
    struct Case {
        const char* name;
        std::string url;
        std::string error_start;
        // Empty where the end of the text comes from the system; ends_with("") is always true. The
        // amount of free space in the middle of the other messages is not compared at all.
        std::string error_end;
        const char* sequence;
    };
    const std::vector<Case> cases = {
        {"archive larger than the free space", server_url("/large-Win64.zip"),
         fmt::format("Download failed: Not enough disk space: {} needed, ", text::format_bytes(large.size())),
         " free on " + downloads.string(), "Downloading Error"},
        {"the disk fills up during the download", held.url("/held-Win64.zip"),
         "Download failed: Failed to write to file: ", "", "Downloading Progress+ Error"},
        {"unpacked tree larger than the free space", server_url("/unpacks-large-Win64.zip"),
         fmt::format("Installation failed: Not enough disk space: {} needed, ", text::format_bytes(2 * 1024 * 1024)),
         " free on " + temp().string(), "Downloading Progress+ Extracting Error"},
        {"the disk fills up during the extraction", server_url("/many-pages-Win64.zip"), "Installation failed: ", "",
         "Downloading Progress+ Extracting Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes what is in the data folder and not the folder itself, because the small volume
        // is attached there.
        for (const auto& entry : fs::directory_iterator(home_.data_dir())) fs::remove_all(entry.path());
        write_tree(instance(), kOldTree);
        // Measured with the old tree already written, so that the same figure must come back at
        // the end, when that tree is all that should be left.
        const std::uint64_t free_before = volume.free_bytes();
        // Another program takes the rest of the volume while the download waits.
        const fs::path filler = home_.data_dir() / "filler";
        std::thread other_program([&] {
            // The thread starts in each case but does its work in one only. It waits for the name
            // that release_for()'s default version 2.0.0 gives the archive.
            if (c.url != held.url("/held-Win64.zip")) return;
            // Once the download is writing: its space check has passed by then.
            const fs::path archive = downloads / "KestroLauncher-2.0.0.zip";
            if (!wait_until([&] {
                    std::error_code ec;
                    // On an error file_size returns the largest possible value, which would pass
                    // as "greater than zero"; only the check of ec afterwards rules out a file
                    // that isn't there yet.
                    return held.holding() && fs::file_size(archive, ec) > 0 && !ec;
                })) {
                return;
            }
            volume.fill(filler);
            held.release();
        });

        auto messages = run(release_for(c.url));
        // Joined before the filler is removed, so the other thread cannot write it again
        // afterwards and spoil the comparison of the free space.
        other_program.join();
        fs::remove(filler);

        EXPECT_EQ(sequence_of(messages), c.sequence);
        const std::string error = error_of(messages);
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        EXPECT_TRUE(error.ends_with(c.error_end)) << error;
        EXPECT_TREE(instance(), kOldTree);
        EXPECT_TRUE(state::is_installed(state::data_dir()));
        EXPECT_FALSE(fs::exists(temp())) << "no part-unpacked tree";
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_TRUE(download_files().empty()) << "no archive, partial file or record";
        EXPECT_EQ(volume.free_bytes(), free_before);
    }

    // A partial archive from an earlier attempt, and then less room than the rest
    // (or the changed whole) needs.
    const std::string changed = make_zip({{"kestro-windows-x64-gui.exe", test::random_bytes(700 * 1024, 4)}});
    for (bool file_changed : {false, true}) {
        SCOPED_TRACE(file_changed ? "the file changed and no longer fits" : "the rest no longer fits");
        for (const auto& entry : fs::directory_iterator(home_.data_dir())) fs::remove_all(entry.path());
        write_tree(instance(), kOldTree);
        const std::uint64_t free_before = volume.free_bytes();
        // The first attempt gets 200 KiB and then a 503, which leaves the partial archive and its
        // record for the second attempt to continue.
        test::RangeServer dropping({.body = medium, .drop_after = 200 * 1024, .later_status = 503});
        const std::string url = dropping.url("/dropping-Win64.zip");
        auto first = run(release_for(url));
        ASSERT_EQ(error_of(first),
                  fmt::format("Download failed: Download from {} returned HTTP 503 Service Unavailable", url));
        ASSERT_EQ(download_files().size(), 2u) << "the partial archive and its record";
        const fs::path filler = home_.data_dir() / "filler";
        volume.fill(filler);
        // Filling the volume and then shortening the filler leaves about 256 KiB free, whatever
        // the other files take. The rest of the medium archive needs about 400 KiB and the changed
        // one about 700 KiB, so neither fits.
        fs::resize_file(filler, fs::file_size(filler) - 256 * 1024);
        dropping.heal();
        // Replaces both the body and the tag, so the server can tell that the partial archive
        // belongs to another file and the download has to start over.
        if (file_changed) dropping.replace(changed, "\"v2\"");

        auto second = run(release_for(url));
        EXPECT_EQ(dropping.log().back().range, fmt::format("bytes={}-", 200 * 1024));
        // The second attempt asks for the range from byte 204800 in both rounds. If the file is
        // the same, only the rest has to fit; if it changed, the whole new length is needed, and
        // the error must state that figure.
        const std::uint64_t needed = file_changed ? changed.size() : medium.size() - 200 * 1024;
        EXPECT_TRUE(error_of(second).starts_with(
            fmt::format("Download failed: Not enough disk space: {} needed, ", text::format_bytes(needed))))
            << error_of(second);
        EXPECT_TRUE(download_files().empty()) << "the partial archive is given up, not left holding the space";
        fs::remove(filler);
        // Equal to the figure from before the first attempt, so the 200 KiB of the partial archive
        // have been given back as well.
        EXPECT_EQ(volume.free_bytes(), free_before);
        EXPECT_TREE(instance(), kOldTree);
    }
}

}  // namespace
}  // namespace kestro::install
