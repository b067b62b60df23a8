// Updates that fetch only the changed files: the real launcher updating an
// installed build from a release published with kestro-release, the service's
// request log showing what travelled, and every way the delta can fail ending
// in the same tree a full install gives.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include "e2e_fixture.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Stops at the bracket because the reason that follows differs from case to case. Its absence
// shows that the delta worked, its presence that the archive took over.
constexpr const char* kFallbackLine = "Update by manifest failed (";

// What a tree holds, entry by entry: content and permission bits of files, folders as such.
struct Entry {
    bool directory = false;
    std::string content;
    unsigned mode = 0;
    // Compares folder modes too, so two equal trees agree in every permission bit and not just in
    // their files.
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// GoogleTest finds this by argument type when a comparison fails. It prints sizes in place of
// contents, which run to 3 MiB for `large.bin`.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << (e.directory ? "folder" : fmt::format("file of {} bytes, mode {:o}", e.content.size(), e.mode));
}

Tree tree_of(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        Entry e;
        e.directory = S_ISDIR(st.st_mode);
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        e.mode = st.st_mode & 07777;
        if (!e.directory) e.content = read_file(entry.path());
        // Paths are taken relative to the root, such as "jars/changed.jar", so trees in different
        // places compare equal. The map sorts them, since the iterator promises no order.
        tree[entry.path().lexically_relative(root).generic_string()] = std::move(e);
    }
    return tree;
}

// 1.0.0 and 1.1.0 of a build: in 1.1.0 two files changed (one keeps its size),
// one was added, one removed, and one became executable.
void make_1_0_0(const fs::path& build) {
    write_file(build / "jars" / "changed.jar", std::string(200 * 1024, 'a'));
    write_file(build / "jars" / "removed.jar", "a library 1.1.0 no longer needs");
    write_file(build / "tools" / "run.sh", "#!/bin/sh\necho run\n");
    write_file(build / "data" / "large.bin", std::string(3 * 1024 * 1024, 'd') + "end");
    // A folder without files appears in no file's path, so an update has to create it in its own
    // right.
    fs::create_directories(build / "plugins" / "empty");
}

void make_1_1_0(const fs::path& build) {
    // Starting from the older build keeps `large.bin` byte for byte the same, which makes it the
    // file a delta must not fetch.
    make_1_0_0(build);
    write_file(build / "jars" / "changed.jar", std::string(300 * 1024, 'b'));
    fs::remove(build / "jars" / "removed.jar");
    write_file(build / "jars" / "added.jar", "a library new in 1.1.0");
    // Only the mode changes here, the content and so the digest stay: the update has to set the
    // bit on a file it does not download.
    fs::permissions(build / "tools" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
}

class DeltaUpdate : public LauncherEndToEnd {
protected:
    fs::path manifest_file(const std::string& version) const {
        return release_ / "files" / ("KestroOrdune-" + version + ".manifest.json");
    }
    json manifest(const std::string& version) const { return json::parse(read_file(manifest_file(version))); }

    // The store files a launcher holding `from` must fetch for `to`: the
    // contents of `to` that no file of `from` has at the same path.
    std::set<std::string> changed_contents(const std::string& from, const std::string& to) const {
        std::set<std::pair<std::string, std::string>> old;
        // Both manifests are kept in variables because the loops hold references into them; a
        // temporary used in the loop header could be gone before the first step.
        const json before = manifest(from);
        const json after = manifest(to);
        for (const auto& f : before["files"]) old.emplace(f["path"], f["sha256"]);
        std::set<std::string> wanted;
        for (const auto& f : after["files"]) {
            if (!old.contains({f["path"], f["sha256"]})) wanted.insert(f["sha256"].get<std::string>());
        }
        return wanted;
    }

    std::set<std::string> fetched_store_files() const {
        std::set<std::string> fetched;
        std::istringstream lines(service_->request_log());
        const std::string prefix = "GET /files/store/";
        for (std::string l; std::getline(lines, l);) {
            // Only answers with status 200 count, so a store file that was asked for and not
            // delivered is left out. What remains between the prefix and ".zst 200" is the digest,
            // in the same form as in `changed_contents`. Repeated requests for one file fall
            // together in the set.
            if (l.starts_with(prefix) && l.ends_with(".zst 200")) {
                fetched.insert(l.substr(prefix.size(), l.size() - prefix.size() - std::string(".zst 200").size()));
            }
        }
        return fetched;
    }

    // Store files are named by the digest the manifest lists, not by path, so the same content in
    // two versions has the same name.
    fs::path store_file(const std::string& sha256) const { return release_ / "files" / "store" / (sha256 + ".zst"); }

    std::string digest_of(const std::string& version, const std::string& path) const {
        // Copies the list out of the temporary manifest, so the loop does not refer to a destroyed
        // object.
        const json files = manifest(version)["files"];
        for (const auto& f : files) {
            if (f["path"] == path) return f["sha256"];
        }
        // A nonfatal failure, since the fatal macros cannot be used in a function that returns a
        // value. The empty string only lets the caller finish.
        ADD_FAILURE() << path << " is not in the manifest of " << version;
        return "";
    }

    // The installed build as the 1.0.0 archive would have left it.
    void install_1_0_0_by_copy() {
        fs::create_directories(instance_.parent_path());
        fs::copy(root_ / "builds" / "1.0.0", instance_, fs::copy_options::recursive);
        write_settings({{"installed_version", "1.0.0"}, {"auto_update", true}});
    }

    // Forgets the application's earlier starts, so the next launch counts from one.
    void forget_app_starts() { fs::remove(state_home_ / "kestro-sample-app.log"); }

    // Starts the launcher, lets the countdown accept 1.1.0, and expects it started.
    std::optional<Launch> update_to_1_1_0() {
        auto launcher = start_launcher();
        auto launched = expect_launch(*launcher, 60s);
        if (launched) {
            EXPECT_EQ(launched->start["version"], "1.1.0");
        }
        return launched;
    }

    // What a full install of the 1.1.0 build gives, by content and execute bit.
    void expect_tree_of_1_1_0() {
        Tree expected = tree_of(root_ / "builds" / "1.1.0");
        Tree installed = tree_of(instance_);
        std::set<std::string> names, expected_names;
        for (const auto& [name, e] : installed) names.insert(name);
        for (const auto& [name, e] : expected) expected_names.insert(name);
        // Comparing the names both ways catches a leftover such as `removed.jar` as well as a
        // missing file, and lists them together. The loop below can then skip missing entries
        // without hiding anything.
        EXPECT_EQ(names, expected_names);
        for (const auto& [name, e] : expected) {
            auto it = installed.find(name);
            if (it == installed.end()) continue;
            EXPECT_EQ(it->second.content, e.content) << name;
            // The builds may differ in other permission bits, such as 0644 against 0664, so only
            // execution is compared: any execute bit in the build must give the owner's bit in the
            // installed file.
            EXPECT_EQ((it->second.mode & S_IXUSR) != 0, (e.mode & 0111) != 0) << name;
        }
        // The working folders must be gone on either route, by delta or by archive, as both end in
        // this check.
        EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-temp"));
        EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-old"));
        EXPECT_FALSE(fs::exists(data_dir_ / "downloads" / "store")) << "the store files are gone after the update";
    }
};

TEST_F(DeltaUpdate, OnlyTheChangedFilesTravelAndTheTreeEqualsAFullInstall) {
    publish("1.0.0", {}, make_1_0_0);
    // No installed version is set, so this start is a first install, and the launcher has no older
    // build to take files from.
    write_settings({{"auto_update", true}});
    auto first = start_launcher();
    ASSERT_TRUE(expect_launch(*first, 60s));
    EXPECT_TRUE(fetched_store_files().empty()) << "a first install takes the archive\n" << service_->request_log();
    forget_app_starts();

    publish("1.1.0", {}, make_1_1_0);
    auto launched = update_to_1_1_0();
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->ended.err.find(kFallbackLine), std::string::npos) << launched->ended.err;
    // This has to be checked before the second half of the test, which fetches this very archive.
    EXPECT_FALSE(service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip 200")) << service_->request_log();
    EXPECT_EQ(fetched_store_files(), changed_contents("1.0.0", "1.1.0")) << service_->request_log();
    // version.txt (same size, new text), changed.jar and added.jar; run.sh only changed its mode.
    EXPECT_EQ(fetched_store_files().size(), 3u);
    EXPECT_TRUE(fs::exists(data_dir_ / "instances" / "snapshot-files.json"));
    // Taken now because the folder is deleted below.
    Tree by_delta = tree_of(instance_);
    expect_tree_of_1_1_0();

    // The same release installed from its archive by the same launcher: identical, modes included.
    fs::remove_all(data_dir_ / "instances");
    write_settings({{"auto_update", true}});
    forget_app_starts();
    auto full = start_launcher();
    auto launched_full = expect_launch(*full, 60s);
    ASSERT_TRUE(launched_full);
    EXPECT_TRUE(service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip 200"));
    // Stricter than `expect_tree_of_1_1_0`: here every mode bit of files and folders has to agree,
    // since one launcher wrote both trees.
    EXPECT_EQ(tree_of(instance_), by_delta);
}

TEST_F(DeltaUpdate, AFileChangedInTheInstalledBuildIsFetchedNotReused) {
    publish("1.0.0", {}, make_1_0_0);
    install_1_0_0_by_copy();
    // Same size, one byte different: only its digest tells.
    std::string large = read_file(instance_ / "data" / "large.bin");
    // Byte 10 was a 'd'. The manifests of both versions list the same digest for this file, so
    // comparing them alone would call it unchanged.
    large[10] = 'x';
    write_file(instance_ / "data" / "large.bin", large);
    publish("1.1.0", {}, make_1_1_0);

    ASSERT_TRUE(update_to_1_1_0());
    auto wanted = changed_contents("1.0.0", "1.1.0");
    // `changed_contents` knows only the manifests, so the damaged file is added by hand: four
    // store files in all, the three of a normal update and this one.
    wanted.insert(digest_of("1.1.0", "data/large.bin"));
    EXPECT_EQ(fetched_store_files(), wanted) << service_->request_log();
    EXPECT_FALSE(service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip 200"));
    expect_tree_of_1_1_0();
}

TEST_F(DeltaUpdate, TheRecordOfTheLastUpdateDoesNotVouchForAFileEditedSince) {
    publish("1.0.0", {}, make_1_0_0);
    install_1_0_0_by_copy();
    publish("1.1.0", {}, make_1_1_0);
    ASSERT_TRUE(update_to_1_1_0());
    json record = json::parse(read_file(data_dir_ / "instances" / "snapshot-files.json"));
    // The record covers the whole build, including files that were reused and not only those
    // fetched.
    EXPECT_EQ(record["files"].size(), manifest("1.1.0")["files"].size());

    // 1.2.0 changes nothing but version.txt; meanwhile run.sh was edited in place,
    // its size kept: the record, trusted by size and time, must not vouch for it.
    write_file(instance_ / "tools" / "run.sh", "#!/bin/sh\necho RUN\n");
    forget_app_starts();
    publish("1.2.0", {}, make_1_1_0);
    // States the installed version outright, so that 1.2.0 is an update from 1.1.0.
    write_settings({{"installed_version", "1.1.0"}, {"auto_update", true}});
    // Not `update_to_1_1_0`, which expects version 1.1.0 to start.
    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.2.0");
    // The update to 1.1.0 changed only the mode of `run.sh` and had no need to fetch it, so this
    // request comes from the update to 1.2.0.
    EXPECT_TRUE(service_->requested("GET /files/store/" + digest_of("1.2.0", "tools/run.sh") + ".zst 200"))
        << service_->request_log();
    EXPECT_TRUE(service_->requested("GET /files/store/" + digest_of("1.2.0", "version.txt") + ".zst 200"));
    EXPECT_EQ(read_file(instance_ / "tools" / "run.sh"), "#!/bin/sh\necho run\n");
}

struct Breakage {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Damages the published 1.1.0 after packing.
    std::function<void(DeltaUpdate&)> damage;
};

void PrintTo(const Breakage& b, std::ostream* os) { *os << b.name; }

class BrokenDelta : public DeltaUpdate, public ::testing::WithParamInterface<Breakage> {
public:
    // Test bodies reach the fixture's protected parts through these.
    std::string digest(const std::string& path) const { return digest_of("1.1.0", path); }
    fs::path store(const std::string& sha) const { return store_file(sha); }
    fs::path manifest_path() const { return manifest_file("1.1.0"); }
    // The same manifest compressed, which a launcher tries first.
    fs::path compressed_manifest_path() const { return fs::path(manifest_path()).concat(".zst"); }
    fs::path answer_path() const { return release_ / "api" / "channels" / "ordune" / "latest"; }
};

// Each ends in a correct 1.1.0 through the archive, with the one diagnostic line.
TEST_P(BrokenDelta, FallsBackToTheFullArchive) {
    publish("1.0.0", {}, make_1_0_0);
    install_1_0_0_by_copy();
    publish("1.1.0", {}, make_1_1_0);
    // After publishing, so that the damage hits finished files, and before the launcher starts and
    // reads any of them.
    GetParam().damage(*this);

    auto launched = update_to_1_1_0();
    ASSERT_TRUE(launched);
    EXPECT_NE(launched->ended.err.find(kFallbackLine), std::string::npos) << launched->ended.err;
    EXPECT_TRUE(service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip 200")) << service_->request_log();
    expect_tree_of_1_1_0();
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-files.json")) << "an archive install records nothing";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, BrokenDelta,
    ::testing::Values(Breakage{"StoreFileMissing",
                               [](DeltaUpdate& t) {
                                   auto& b = static_cast<BrokenDelta&>(t);
                                   fs::remove(b.store(b.digest("jars/added.jar")));
                               }},
                      Breakage{"StoreFileCorrupted",
                               [](DeltaUpdate& t) {
                                   auto& b = static_cast<BrokenDelta&>(t);
                                   fs::path file = b.store(b.digest("jars/changed.jar"));
                                   std::string bytes = read_file(file);
                                   bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
                                   write_file(file, bytes);
                               }},
                      Breakage{"StoreFileOfOtherContent",
                               [](DeltaUpdate& t) {
                                   auto& b = static_cast<BrokenDelta&>(t);
                                   // A whole, valid store file, but of another file.
                                   fs::copy_file(b.store(b.digest("jars/added.jar")), b.store(b.digest("version.txt")),
                                                 fs::copy_options::overwrite_existing);
                               }},
                      Breakage{"ManifestMissing",
                               [](DeltaUpdate& t) {
                                   auto& b = static_cast<BrokenDelta&>(t);
                                   fs::remove(b.manifest_path());
                                   fs::remove(b.compressed_manifest_path());
                               }},
                      Breakage{"ManifestTruncated",
                               [](DeltaUpdate& t) {
                                   auto& b = static_cast<BrokenDelta&>(t);
                                   for (const fs::path& file : {b.manifest_path(), b.compressed_manifest_path()}) {
                                       std::string bytes = read_file(file);
                                       write_file(file, bytes.substr(0, bytes.size() / 2));
                                   }
                               }},
                      Breakage{"ManifestMalformedButMatchingItsDigest",
                               [](DeltaUpdate& t) {
                                   auto& b = static_cast<BrokenDelta&>(t);
                                   const std::string text = R"({"format": 1, "version": "1.1.0", "directories": [],)"
                                                            R"( "files": [{"path": "../escape", "size": 1}]})";
                                   write_file(b.manifest_path(), text);
                                   json answer = json::parse(read_file(b.answer_path()));
                                   answer["data"]["downloads"][0]["manifestSha256"] = sha256_hex(text);
                                   write_file(b.answer_path(), answer.dump(2));
                               }}),
    [](const ::testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro::test
