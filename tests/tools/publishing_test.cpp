// kestro-release after the first pack: verify, status, promote, prune, keys and help,
// run as the real program on real release folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_tree.hpp"
#include "support/process_runner.hpp"
#include "support/test_support.hpp"
#include "tool_helpers.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fresh fixture object and so its own temporary folder. Tests edit build_, run
// the program through tool() or pack(), then judge the exit code, the output and the files left
// under out_. State passes from one command to the next only through those folders.
class Publishing : public ::testing::Test {
protected:
    // The three contents differ, so each lands in a store file of its own. Tests rewrite one of
    // them before the next pack() to get a new version.
    void SetUp() override {
        write_file(build_ / "kestro-windows-x64-gui.exe", "application build");
        write_file(build_ / "ImageJ-win64.exe", "imagej build");
        write_file(build_ / "jars" / "ij.jar", "jar of 1.0.0");
    }

    // Exit codes the tests rely on: 0 for success, even with warnings, 1 for a problem found or a
    // refused operation, 2 for a wrong command line.
    ProcessResult tool(std::vector<std::string> args) { return run_process(kReleaseTool, args); }

    // Packs build_ as it is at the moment of the call, so files must be changed beforehand. The
    // base URL given here comes back in the problem texts of verify. Nothing is asserted here:
    // callers check exit_code themselves.
    ProcessResult pack(const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"pack",       "--build",      build_.string(), "--version",  version,
                                      "--base-url", "http://h/rel", "--out",         out_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    // Runs keygen on the first call and hands back the remembered key afterwards. Call it before
    // passing key_ to a command, since until then no such file exists. If keygen prints nothing,
    // at(0) throws and the test fails there instead of going on with an empty key.
    std::string key() {
        if (!fs::exists(key_)) public_key_ = lines_of(tool({"keygen", "--out", key_.string()}).out).at(0);
        return public_key_;
    }

    // Read from disk on each call, so it shows the answer as the latest command left it.
    json data() const { return json::parse(read_file(out_ / "api" / "channels" / "ordune" / "latest"))["data"]; }
    // The name is the digest of the file's original content, not of the compressed bytes, so a
    // test can find a store file from the text it wrote into build_.
    fs::path store_file(const std::string& content) const {
        return out_ / "files" / "store" / (sha256_hex(content) + ".zst");
    }

    // Must stay the first member: the paths below are initialised from it in declaration order.
    TempDir dir_;
    fs::path build_ = dir_ / "build";
    fs::path out_ = dir_ / "release";
    fs::path key_ = dir_ / "release.key";
    std::string public_key_;
};

TEST_F(Publishing, VerifyChecksAnUnsignedReleaseReportsEachProblemOnceAndSumsUp) {
    write_file(build_ / "ImageJ-win64.exe", "application build");  // one store file for both programs
    ASSERT_EQ(pack("1.0.0").exit_code, 0);
    write_file(build_ / "jars" / "ij.jar", "jar of 1.1.0");
    ASSERT_EQ(pack("1.1.0").exit_code, 0);

    auto good = tool({"verify", "--dir", out_.string()});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    // An unsigned release verified without a key gives no warning. A signed one does, as the
    // expiry test below shows.
    EXPECT_TRUE(good.err.empty()) << good.err;
    EXPECT_NE(good.out.find("verify: 2 checks passed, 0 problems, 0 warnings"), std::string::npos) << good.out;

    // The store file both programs share goes missing: one problem, not one per file.
    fs::remove(store_file("application build"));
    // Still present but with other bytes, so this must be reported as a mismatch and not as
    // missing.
    write_file(out_ / "files" / "KestroOrdune-1.1.0-Win64.zip", "another archive");
    auto bad = tool({"verify", "--dir", out_.string(), "--json"});
    EXPECT_EQ(bad.exit_code, 1);
    json report = json::parse(bad.out);
    EXPECT_EQ(report["ok"], false);
    // Compared as a whole array, so the order and the number of entries count too: the archive
    // first, then the shared store file once, although two programs of each version point to it.
    EXPECT_EQ(report["problems"], json::array({"http://h/rel/files/KestroOrdune-1.1.0-Win64.zip: " +
                                                   (out_ / "files" / "KestroOrdune-1.1.0-Win64.zip").string() +
                                                   " does not match its sha256",
                                               store_file("application build").string() + " is missing"}));
}

TEST_F(Publishing, VerifyWarnsOfASignedAnswerThatExpiresSoon) {
    key();
    ASSERT_EQ(pack("1.0.0", {"--sign-key", key_.string(), "--expires-days", "3"}).exit_code, 0);
    auto soon = tool({"verify", "--dir", out_.string(), "--public-key", key()});
    // Three days left is inside the 7-day warning period, yet a warning alone leaves the exit code
    // at 0.
    EXPECT_EQ(soon.exit_code, 0) << soon.err;
    EXPECT_NE(soon.err.find("warning: the signed answer expires at "), std::string::npos) << soon.err;
    EXPECT_NE(soon.err.find("within 7 days: run kestro-release sign"), std::string::npos) << soon.err;
    EXPECT_NE(soon.out.find("0 problems, 1 warnings"), std::string::npos) << soon.out;

    // The same answer with a shorter period: almost 3 days left is more than 2, so the warning
    // list is empty.
    auto narrower = tool({"verify", "--dir", out_.string(), "--public-key", key(), "--warn-days", "2", "--json"});
    EXPECT_EQ(narrower.exit_code, 0);
    EXPECT_EQ(json::parse(narrower.out)["warnings"], json::array());

    // Signed again with the default 30 days, the warning goes.
    auto resigned = tool({"sign", "--dir", out_.string(), "--sign-key", key_.string(), "--json"});
    ASSERT_EQ(resigned.exit_code, 0) << resigned.err;
    // Signing again rewrites the answer and its signature and nothing else, so the archives and
    // the store need no new upload.
    EXPECT_EQ(json::parse(resigned.out)["written"],
              json::array({"api/channels/ordune/latest", "api/channels/ordune/latest.sig"}));
    auto later = tool({"verify", "--dir", out_.string(), "--public-key", key()});
    EXPECT_EQ(later.exit_code, 0) << later.err;
    EXPECT_TRUE(later.err.empty()) << later.err;

    // The answer now has about 30 days left, so expiry cannot be what is warned of here: only the
    // missing key is.
    auto unkeyed = tool({"verify", "--dir", out_.string(), "--warn-days", "2"});
    EXPECT_EQ(unkeyed.exit_code, 0);
    EXPECT_NE(unkeyed.err.find("its signature was not checked: pass --public-key"), std::string::npos) << unkeyed.err;
}

TEST_F(Publishing, PromoteRollsBackAndWidensARolloutAndStatusShowsIt) {
    key();
    ASSERT_EQ(pack("1.0.0", {"--sign-key", key_.string()}).exit_code, 0);
    write_file(build_ / "jars" / "ij.jar", "jar of 1.1.0");
    // Without the build folder of 1.0.0 from here on.
    auto staged = pack("1.1.0", {"--sign-key", key_.string(), "--rollout", "25"});
    ASSERT_EQ(staged.exit_code, 0) << staged.err;
    EXPECT_EQ(data()["rollout"], 25);
    // Everything after this must work from the release folder alone, promote included.
    fs::remove_all(build_);

    auto status = tool({"status", "--dir", out_.string(), "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    json s = json::parse(status.out);
    EXPECT_EQ(s["version"], "1.1.0");
    EXPECT_EQ(s["signed"], true);
    EXPECT_EQ(s["sequence"], 2);
    EXPECT_EQ(s["rollout"], 25);
    // Signed a moment ago for 30 days, so slightly less than 30 remain, which makes 29 whole days.
    EXPECT_EQ(s["daysLeft"], 29);
    EXPECT_EQ(s["versions"].size(), 2u);

    // A signed folder takes no unsigned answer, and a version it never published is no target.
    const Tree before = read_tree(out_);
    auto unsigned_promote = tool({"promote", "1.0.0", "--dir", out_.string()});
    EXPECT_EQ(unsigned_promote.exit_code, 1);
    EXPECT_NE(unsigned_promote.err.find("is published signed"), std::string::npos) << unsigned_promote.err;
    auto unknown = tool({"promote", "0.9.0", "--dir", out_.string(), "--sign-key", key_.string()});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("has no record of version 0.9.0"), std::string::npos) << unknown.err;
    // The whole tree is compared, so a refused promote may not leave even a partly written file
    // behind.
    EXPECT_TREE(out_, before);

    auto rollback = tool({"promote", "1.0.0", "--dir", out_.string(), "--sign-key", key_.string()});
    ASSERT_EQ(rollback.exit_code, 0) << rollback.err;
    EXPECT_EQ(data()["version"], "1.0.0");
    EXPECT_EQ(data()["sequence"], 3) << "counted on, so launchers that saw 1.1.0 accept the rollback";
    EXPECT_FALSE(data().contains("rollout"));
    auto verified = tool({"verify", "--dir", out_.string(), "--public-key", key()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;

    auto widened = tool({"promote", "1.1.0", "--dir", out_.string(), "--sign-key", key_.string(), "--rollout", "100"});
    ASSERT_EQ(widened.exit_code, 0) << widened.err;
    EXPECT_EQ(data()["version"], "1.1.0");
    // A full rollout is stored as the absence of the key, while status below still prints it as
    // 100%.
    EXPECT_FALSE(data().contains("rollout")) << "everyone: the key goes";
    auto text = tool({"status", "--dir", out_.string()});
    // Sequence 4 counts two packs, the rollback and this widening. The two refused promotes used
    // up no number.
    EXPECT_NE(text.out.find("published: 1.1.0, signed\nsequence: 4\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("rollout: 100%"), std::string::npos) << text.out;
}

TEST_F(Publishing, PruneKeepsWhatTheKeptVersionsNeed) {
    for (const char* version : {"1.0.0", "1.1.0", "1.2.0"}) {
        write_file(build_ / "jars" / "ij.jar", std::string("jar of ") + version);
        ASSERT_EQ(pack(version).exit_code, 0);
        // Publication order by the archive's time, whatever the clock's resolution.
        auto archive = out_ / "files" / (std::string("KestroOrdune-") + version + "-Win64.zip");
        // The minor digit sets the age: 1.0.0 becomes 3 hours old, 1.1.0 2 hours and 1.2.0 1 hour.
        // This works for one-digit minor versions only.
        fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::hours(3 - (version[2] - '0')));
    }
    write_file(out_ / "files" / "store" / "notes.txt", "not the store's own");

    // The dry run comes first, while there is still something to remove, and the archive must
    // survive it.
    auto planned = tool({"prune", "--dir", out_.string(), "--keep", "2", "--dry-run"});
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    EXPECT_NE(planned.out.find("would remove files/KestroOrdune-1.0.0-Win64.zip\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(out_ / "files" / "KestroOrdune-1.0.0-Win64.zip"));

    auto pruned = tool({"prune", "--dir", out_.string(), "--keep", "2", "--json"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    // An exact list: of the store only the jar of 1.0.0 goes, because the programs never changed
    // between versions and the later ones still use them.
    EXPECT_EQ(json::parse(pruned.out)["removed"],
              json::array({"changelog/1.0.0.html", "files/KestroOrdune-1.0.0-Win64.zip",
                           "files/KestroOrdune-1.0.0-Win64.zip.sha256", "files/KestroOrdune-1.0.0.manifest.json",
                           "files/KestroOrdune-1.0.0.manifest.json.zst", "files/KestroOrdune-1.0.0.release.json",
                           "files/store/" + sha256_hex("jar of 1.0.0") + ".zst"}));
    EXPECT_TRUE(fs::exists(store_file("application build"))) << "still needed by 1.1.0 and 1.2.0";
    EXPECT_TRUE(fs::exists(out_ / "files" / "store" / "notes.txt"));
    EXPECT_EQ(tool({"verify", "--dir", out_.string()}).exit_code, 0);

    auto refused = tool({"prune", "--dir", out_.string(), "--keep", "0"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("--keep needs a number of versions of 1 or more"), std::string::npos);
}

TEST_F(Publishing, PruneRemovesThePatchesOnlyDroppedVersionsListAndKeepsTheBasesOfKeptOnes) {
    // A program large enough for patches, changed in each version, each version
    // listing the patches from the two before it: 1.3.0 those from 1.2.0's and 1.1.0's program.
    std::string program;
    // Unsigned arithmetic wraps, so each step gives exactly 8 hex digits, 320,000 bytes in all.
    // The text is the same on every run and has little repetition.
    for (int i = 0; i < 40000; ++i) program += fmt::format("{:08x}", i * 2654435761u);
    std::vector<std::string> programs;
    for (const char* version : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) {
        // programs.size() is the index of the version being built, so the edits fall at offsets
        // 10, 1010, 2010 and 3010 and add up. '#' is no hex digit, so each edit really changes the
        // program and its digest.
        program[programs.size() * 1000 + 10] = '#';
        programs.push_back(program);
        write_file(build_ / "kestro-windows-x64-gui.exe", program);
        ASSERT_EQ(pack(version, {"--patch-releases", "2"}).exit_code, 0);
        auto archive = out_ / "files" / (std::string("KestroOrdune-") + version + "-Win64.zip");
        fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::hours(4 - (version[2] - '0')));
    }
    const fs::path patches = out_ / "files" / "store" / "patches";
    // Indexes into programs, where 0 is 1.0.0 and 3 is 1.3.0. The path is relative to out_, the
    // form in which prune reports what it removed.
    auto patch_rel = [&](std::size_t from, std::size_t to) {
        return fmt::format("files/store/patches/{}-{}.zst", sha256_hex(programs[from]), sha256_hex(programs[to]));
    };
    // Split by the result: patches ending in program 1 or 2 are listed only by 1.1.0 or 1.2.0,
    // which --keep 1 drops, while those ending in 3 belong to 1.3.0.
    const std::vector<std::pair<std::size_t, std::size_t>> dropped{{0, 1}, {0, 2}, {1, 2}}, kept{{1, 3}, {2, 3}};
    // Checked before pruning, so that their absence later proves prune removed them.
    for (const auto& [from, to] : dropped) ASSERT_TRUE(fs::exists(out_ / patch_rel(from, to))) << from << to;
    for (const auto& [from, to] : kept) ASSERT_TRUE(fs::exists(out_ / patch_rel(from, to))) << from << to;
    EXPECT_FALSE(fs::exists(out_ / patch_rel(0, 3))) << "1.0.0 is three releases before 1.3.0";
    // Names that are not the tool's own stay, whatever they look like.
    const std::string foreign = std::string(64, 'a') + "-notes.zst";
    write_file(patches / foreign, "not a patch of ours");
    // This name has the full shape of a patch name, two 64-digit halves, and differs only in
    // letter case, so prune has to match case exactly.
    write_file(patches / (std::string(64, 'A') + "-" + std::string(64, 'B') + ".zst"), "upper-case digests");

    auto pruned = tool({"prune", "--dir", out_.string(), "--keep", "1", "--json"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    std::set<std::string> removed;
    // Held in a variable because the loop below refers into it; looping over a member of a
    // temporary would leave that reference dangling.
    const json report = json::parse(pruned.out);
    for (const auto& rel : report["removed"]) removed.insert(rel.get<std::string>());
    for (const auto& [from, to] : dropped) {
        EXPECT_TRUE(removed.contains(patch_rel(from, to))) << pruned.out;
        EXPECT_FALSE(fs::exists(out_ / patch_rel(from, to)));
    }
    for (const auto& [from, to] : kept) EXPECT_TRUE(fs::exists(out_ / patch_rel(from, to))) << "1.3.0 lists it";
    // Program 0 is the base of no patch that 1.3.0 lists, so it goes. Programs 1 and 2 stay
    // although their versions are dropped, which is why the loop below starts at 1.
    EXPECT_TRUE(removed.contains("files/store/" + sha256_hex(programs[0]) + ".zst")) << pruned.out;
    EXPECT_TRUE(removed.contains("files/KestroOrdune-1.2.0.manifest.json.zst")) << pruned.out;
    for (std::size_t i = 1; i < programs.size(); ++i) {
        EXPECT_TRUE(fs::exists(store_file(programs[i]))) << "1.3.0's program or the base of a patch it lists";
    }
    EXPECT_TRUE(fs::exists(patches / foreign));
    EXPECT_TRUE(fs::exists(patches / (std::string(64, 'A') + "-" + std::string(64, 'B') + ".zst")));
    EXPECT_TRUE(fs::exists(out_ / "files" / "KestroOrdune-1.3.0.manifest.json.zst"));
    auto verified = tool({"verify", "--dir", out_.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

TEST_F(Publishing, PublicKeyOfAKeyFileIsTheOneKeygenPrinted) {
    std::string printed = key();
    auto r = tool({"public-key", "--sign-key", key_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The key and a newline are the entire output, so a script can take it as it is.
    EXPECT_EQ(r.out, printed + "\n");
    // The leading 0 makes the mode octal: the owner may write, and group and others may read,
    // which is already enough for sign to refuse the key.
    fs::permissions(key_, fs::perms(0644));
    // No release was packed in this test, so the expected message also needs the key file to be
    // checked before the release folder is read.
    auto shared = tool({"sign", "--dir", out_.string(), "--sign-key", key_.string()});
    EXPECT_EQ(shared.exit_code, 1);
    EXPECT_NE(shared.err.find("can be read or written by others (mode 0644)"), std::string::npos) << shared.err;
    EXPECT_NE(shared.err.find("Run chmod 600 "), std::string::npos);
}

TEST_F(Publishing, EveryCommandHasHelpAndAnUnknownCommandIsNamed) {
    for (const char* command :
         {"pack", "promote", "status", "verify", "sign", "prune", "keygen", "public-key", "serve"}) {
        SCOPED_TRACE(command);
        auto r = tool({command, "--help"});
        // None of the options a command needs are given, so --help has to be answered before they
        // are checked.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(std::string("Usage: kestro-release ") + command)) << r.out;
    }
    auto version = tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.starts_with("kestro-release ")) << version.out;
    auto unknown = tool({"publish", "--dir", "x"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("unknown command \"publish\""), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace kestro::test
