// Updates by manifest inside the install task: the manifest's rules, what
// travels and how it is reported, the mirror, Cancel, and the record of
// installed files, against a real HTTP server on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "install/build_manifest.hpp"
#include "install/install_release.hpp"
#include "install/installed_files.hpp"
#include "install/store_content.hpp"
#include "messages/channel.hpp"
#include "platform/files.hpp"
#include "state/context.hpp"
#include "state/paths.hpp"
#include "support/file_tree.hpp"
#include "support/message_sequence.hpp"
#include "support/route_server.hpp"
#include "support/small_volume.hpp"
#include "support/test_support.hpp"

namespace kestro::install {
namespace {

namespace fs = std::filesystem;
using domain::WorkerMessage;
using nlohmann::json;
using test::read_files;
using test::read_tree;
using test::same_tree;
using test::sequence_of;
using test::sha256_hex;
using test::TempDir;
using test::Tree;
using test::write_tree;

// Allocates the worst-case bound, then cuts the buffer to the size ZSTD_compress returns. Equal
// input gives equal bytes here, and the tests lean on that: file_entry states the size of one
// call's result as storedSize, while the fixtures serve the result of another.
std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// A patch as the publisher makes it: `base` as the reference of one frame.
std::string zstd_patch(const std::string& base, const std::string& target) {
    // The unique_ptr carries ZSTD_freeCCtx as its deleter, so the context is released on return.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> zc(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(zc.get(), ZSTD_c_compressionLevel, 19);
    // Long distance matching lets the compressor find matches far back, which is what makes a
    // large base useful as a reference.
    ZSTD_CCtx_setParameter(zc.get(), ZSTD_c_enableLongDistanceMatching, 1);
    // zstd keeps a reference to the prefix, not a copy, and uses it for the next frame alone. So
    // this must come after the parameters and before ZSTD_compress2, and `base` must stay alive
    // until that call returns. Whoever decodes the frame has to supply the same bytes as prefix.
    ZSTD_CCtx_refPrefix(zc.get(), base.data(), base.size());
    std::string out(ZSTD_compressBound(target.size()), '\0');
    out.resize(ZSTD_compress2(zc.get(), out.data(), out.size(), target.data(), target.size()));
    return out;
}

// Size and digest describe the plain content, storedSize the compressed form that travels. The
// content is compressed here just to measure it. Tests that need a broken entry take this valid
// one and spoil a single key.
json file_entry(const std::string& path, const std::string& content, bool executable = false) {
    return {{"path", path},
            {"size", content.size()},
            {"sha256", sha256_hex(content)},
            {"executable", executable},
            {"storedSize", zstd(content).size()}};
}

// ---- the manifest's rules ----

std::string manifest_text(const json& files, const json& directories = json::array()) {
    // Format and version are fixed, so a case that needs another format, or a missing list, writes
    // its JSON by hand.
    return json{{"format", 1}, {"version", "2.0.0"}, {"directories", directories}, {"files", files}}.dump();
}

TEST(ParseBuildManifest, ReadsFilesAndFoldersAndIgnoresUnknownKeys) {
    json one = file_entry("bin/App.exe", "app", true);
    // The digest goes in as upper-case hex and is expected back in lower case below, so digests
    // compare equal whichever case a manifest uses.
    one["sha256"] = std::string(64, 'A');
    one["comment"] = "unknown keys are for later formats";
    json two = file_entry("readme.txt", "hi");
    // Without the key the entry must still parse, with the file taken as not executable.
    two.erase("executable");
    auto manifest = parse_build_manifest(manifest_text(json::array({one, two}), json::array({"bin", "empty/folder"})));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "2.0.0");
    EXPECT_EQ(manifest->directories, (std::vector<std::string>{"bin", "empty/folder"}));
    ASSERT_EQ(manifest->files.size(), 2u);
    // The size 3 is the length of "app", and the empty braces at the end stand for a file without
    // patches.
    EXPECT_EQ(manifest->files[0], (ManifestFile{"bin/App.exe", 3, std::string(64, 'a'), true, one["storedSize"], {}}));
    EXPECT_FALSE(manifest->files[1].executable) << "executable defaults to false";
    EXPECT_TRUE(manifest->files[1].patches.empty());
}

TEST(ParseBuildManifest, ReadsEachFilesPatches) {
    json one = file_entry("app.exe", "app");
    // Unknown keys are ignored inside a patch as well ("later"), and the base digest is lowered
    // like a file's own.
    one["patches"] = json::array({{{"base", std::string(64, 'B')}, {"size", 17}, {"later", true}}});
    auto manifest = parse_build_manifest(manifest_text(json::array({one})));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->files[0].patches, (std::vector<ManifestPatch>{{std::string(64, 'b'), 17}}));
}

// Each case starts from input that would be valid but for one fault, and names a part of the error
// it expects, so a refusal for some unrelated reason fails the test too.
TEST(ParseBuildManifest, RefusesWhatCouldLeaveTheTreeOrNameAnEntryTwice) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // a part of the error text
    };
    // The files share the content "x" and are otherwise valid, which leaves the paths as the one
    // possible cause of a refusal.
    auto files = [](std::vector<std::string> paths) {
        json list = json::array();
        for (const auto& p : paths) list.push_back(file_entry(p, "x"));
        return manifest_text(list);
    };
    json no_stored = file_entry("a", "x");
    no_stored.erase("storedSize");
    // A digest must be 64 hex digits, so three are refused even though they are valid hex.
    json short_digest = file_entry("a", "x");
    short_digest["sha256"] = "abc";
    json negative = file_entry("a", "x");
    negative["size"] = -1;
    json patch_base = file_entry("a", "x");
    patch_base["patches"] = json::array({{{"base", "abc"}, {"size", 3}}});
    json patch_list = file_entry("a", "x");
    // Without json::array these braces make an object, not a list holding one object. That is the
    // fault this case needs, since the entry itself has a valid base and size.
    patch_list["patches"] = {{"base", std::string(64, 'a')}, {"size", 3}};
    json patch_size = file_entry("a", "x");
    patch_size["patches"] = json::array({{{"base", std::string(64, 'a')}}});
    // Paths are compared with case folded beyond ASCII: the two .dll names are capital and small A
    // with diaeresis in UTF-8. The sigma case uses the capital, the final and the ordinary small
    // letter. All three fold to one name, so the third path is a file where the first two need a
    // folder, and the error is "lies inside a file" rather than "named twice".
    const std::vector<Case> cases = {
        {"parent", files({"../evil"}), "not a plain relative path"},
        {"inner parent", files({"a/../../evil"}), "not a plain relative path"},
        {"absolute", files({"/etc/passwd"}), "not a plain relative path"},
        {"empty component", files({"a//b"}), "not a plain relative path"},
        {"dot", files({"a/./b"}), "not a plain relative path"},
        {"backslash", files({"a\\..\\b"}), "not a plain relative path"},
        {"drive", files({"C:x"}), "not a plain relative path"},
        {"control", files({"a\tb"}), "not a plain relative path"},
        {"twice", files({"a", "a"}), "named twice"},
        {"twice by case", files({"App.exe", "app.EXE"}), "named twice"},
        {"twice by case beyond A to Z", files({"\xC3\x84.dll", "\xC3\xA4.dll"}), "named twice"},
        {"twice by a sigma", files({"\xCE\xA3/a", "\xCF\x82/b", "\xCF\x83"}), "lies inside a file"},
        {"file and folder", manifest_text(json::array({file_entry("a", "x")}), json::array({"a"})), "named twice"},
        {"inside a file", files({"a", "a/b"}), "lies inside a file"},
        {"folder inside a file", manifest_text(json::array({file_entry("a", "x")}), json::array({"a/b"})),
         "lies inside a file"},
        {"no stored size", manifest_text(json::array({no_stored})), "storedSize"},
        {"short digest", manifest_text(json::array({short_digest})), "sha256"},
        {"negative size", manifest_text(json::array({negative})), "size"},
        {"patch base", manifest_text(json::array({patch_base})), "patches[0].base"},
        {"patches not a list", manifest_text(json::array({patch_list})), "patches"},
        {"patch without size", manifest_text(json::array({patch_size})), "patches[0].size"},
        {"later format", R"({"format": 2, "version": "2.0.0", "directories": [], "files": []})", "format"},
        {"no files", R"({"format": 1, "version": "2.0.0", "directories": []})", "files"},
        {"not JSON", "{\"format\": 1,", ""},
    };
    for (const auto& c : cases) {
        auto manifest = parse_build_manifest(c.text);
        ASSERT_FALSE(manifest) << c.name;
        // An empty expected part is found at position 0 of any text, so the "not JSON" case checks
        // the refusal and leaves the wording open.
        EXPECT_NE(manifest.error().find(c.error), std::string::npos) << c.name << ": " << manifest.error();
    }
    // The counterpart to the "named twice" cases: a repeated folder asks for nothing
    // contradictory, while a repeated file could carry two different contents.
    EXPECT_TRUE(parse_build_manifest(manifest_text(json::array(), json::array({"a", "a"}))))
        << "a folder listed twice is harmless";
}

// ---- the install task ----

const Tree kOld = {{"kestro-windows-x64-gui.exe", "application 1"},
                   {"ImageJ-win64.exe", std::string(5000, 'i')},
                   {"jars/old.jar", "dropped in 2"}};
// Against kOld this covers each kind of change: the program differs in one character at the same
// length, ImageJ-win64.exe is unchanged, old.jar goes and new.jar is added. An update therefore
// has two files to fetch and one to reuse.
const Tree kNew = {{"kestro-windows-x64-gui.exe", "application 2"},
                   {"ImageJ-win64.exe", std::string(5000, 'i')},
                   {"jars/new.jar", std::string(4000, 'n')}};

// Sets up an installed 1.0.0 and a publisher's 2.0.0. Tests may edit manifest_ and store_, then
// call serve_release, start the server, build a release and run it. The edits have to come first,
// because the served bodies and the release's manifest digest are taken from these members at the
// moment of each call.
class UpdateByManifest : public ::testing::Test {
protected:
    // Writes the old tree without a record of installed files, so the first update has nothing but
    // the files themselves to tell their content from. The .exe files are marked executable in the
    // manifest, the jar is not.
    void SetUp() override {
        write_tree(state::instance_dir(state::data_dir()), kOld);
        json files = json::array();
        for (const auto& [path, content] : kNew) {
            files.push_back(file_entry(path, content, path.ends_with(".exe")));
            store_[sha256_hex(content)] = zstd(content);
        }
        manifest_ = json{{"format", 1}, {"version", "2.0.0"}, {"directories", {"jars"}}, {"files", files}}.dump();
    }

    // Serves `root` + the manifest, its store and (as a fallback) nothing else.
    void serve_release(const std::string& root) {
        // Bodies are read from manifest_ and store_ now. A test that changes either must do so
        // before this call or call it again.
        serve(root + "/m.json", manifest_);
        for (const auto& [sha, bytes] : store_) serve(root + "/store/" + sha + ".zst", bytes);
    }

    void start_server() { server_.start(); }
    void serve(const std::string& path, std::string body) { server_.serve(path, std::move(body)); }
    int hits(const std::string& path) { return server_.hits(path); }
    // Takes the plain content, not the compressed bytes: a store file is named by the digest of
    // what it unpacks to.
    std::string store_path(const std::string& root, const std::string& content) const {
        return root + "/store/" + sha256_hex(content) + ".zst";
    }

    // The archive's address is set in each release, so a hit on /Kestro-Win64.zip shows that the
    // update gave up on the manifest and fell back. Without `mirror_root` there is no second place
    // to ask.
    domain::ReleaseData release(const std::string& root, std::optional<std::string> mirror_root = std::nullopt) {
        domain::ApiDownload d{"windows", server_.url("/Kestro-Win64.zip"), "windows", std::nullopt, std::nullopt};
        d.manifestUrl = server_.url(root + "/m.json");
        if (mirror_root) d.manifestMirrorUrl = server_.url(*mirror_root + "/m.json");
        // The digest is that of manifest_ as it stands, so a release built before an edit would no
        // longer match what is served.
        d.manifestSha256 = sha256_hex(manifest_);
        domain::ReleaseData r;
        r.version = "2.0.0";
        r.downloads = {d};
        return r;
    }

    // Runs the whole task on the calling thread and collects its messages after it has returned.
    // The cancel flag is made here and never set; the test of Cancel drives the task itself.
    std::vector<WorkerMessage> run(const domain::ReleaseData& r, const InstallOptions& options = {}) {
        auto [sender, receiver] = messages::make_channel<WorkerMessage>();
        install_release(state::default_context(), r,
                        messages::TaskReporter(sender, nullptr, messages::make_cancel_flag()), options);
        return drain(receiver);
    }
    // Stops at the first result that is not a message, so it can be called again while a task is
    // still sending, to pick up what has arrived since.
    static std::vector<WorkerMessage> drain(messages::MessageReceiver& receiver) {
        std::vector<WorkerMessage> out;
        WorkerMessage m;
        while (receiver.try_receive(m) == messages::RecvStatus::Message) out.push_back(std::move(m));
        return out;
    }

    test::TempDataHome home_;
    test::RouteServer server_;
    // From the digest of a file's plain content to its compressed bytes. Files with equal content
    // share one entry, as they share one store file.
    std::map<std::string, std::string> store_;
    std::string manifest_;
};

TEST_F(UpdateByManifest, ReportsTheBytesThatTravelAndRecordsTheNewTree) {
    serve_release("/r");
    start_server();
    // A download of 1.1.0 killed half-way: an update by manifest leaves none of it.
    test::write_file(state::downloads_dir(state::data_dir()) / "KestroLauncher-1.1.0.zip", "half an archive");
    test::write_file(state::downloads_dir(state::data_dir()) / "KestroLauncher-1.1.0.zip.resume", "{}");
    auto messages = run(release("/r"));

    // "Progress+" stands for one or more Progress messages in a row, as their number depends on
    // how the data arrives.
    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
    EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), kNew));
    EXPECT_EQ(hits("/Kestro-Win64.zip"), 0);
    EXPECT_EQ(hits(store_path("/r", kNew.at("ImageJ-win64.exe"))), 0) << "an unchanged file is reused";
    // The bar runs over the compressed sizes of the two files fetched, not the build.
    const std::uint64_t travelled = store_[sha256_hex(kNew.at("kestro-windows-x64-gui.exe"))].size() +
                                    store_[sha256_hex(kNew.at("jars/new.jar"))].size();
    // The sequence ends with Progress, Extracting, Installed, so the third message from the end is
    // the last Progress.
    auto last = std::get<domain::Progress>(messages[messages.size() - 3]);
    EXPECT_EQ(last.downloaded, travelled);
    EXPECT_EQ(last.total, travelled);

    auto record = read_installed_files(installed_files_path(state::data_dir()));
    // The count is checked before the lookup because operator[] would add an entry for a missing
    // path. Both trees have three files, so it takes the lookup of new.jar to tell the new record
    // from one of the old tree.
    ASSERT_EQ(record.size(), kNew.size());
    EXPECT_EQ(record["jars/new.jar"].sha256, sha256_hex(kNew.at("jars/new.jar")));
    EXPECT_TRUE(read_tree(state::downloads_dir(state::data_dir())).empty())
        << "no store files, no partial archive of 1.1.0";
}

TEST_F(UpdateByManifest, TheMirrorServesTheManifestAndStoreFilesThePrimaryLacks) {
    serve_release("/mirror");
    start_server();
    // Nothing is served under /primary, so each request there fails and has to be repeated at the
    // mirror.
    auto messages = run(release("/primary", "/mirror"));

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
    EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), kNew));
    // One hit each: the primary is asked first and not asked again before the mirror gets its
    // turn. The archive stays untouched, because a file found at the mirror is no reason to fall
    // back.
    EXPECT_EQ(hits("/primary/m.json"), 1);
    EXPECT_EQ(hits(store_path("/primary", kNew.at("jars/new.jar"))), 1);
    EXPECT_EQ(hits(store_path("/mirror", kNew.at("jars/new.jar"))), 1);
    EXPECT_EQ(hits("/Kestro-Win64.zip"), 0);
}

// Unchanged files are shared with the old tree by hard links where that gives
// what a copy would; a file whose mode must change is copied, so a swap that
// fails puts back an old tree nothing was changed in.
TEST_F(UpdateByManifest, ReusedFilesAreLinkedOnlyWhereTheOldTreeStaysAsItWas) {
    const fs::path old_imagej = state::instance_dir(state::data_dir()) / "ImageJ-win64.exe";
    // The manifest calls this file executable. Without the bit its mode would have to change as
    // well, and it would be copied like old.jar instead of linked.
    fs::permissions(old_imagej, fs::perms::owner_exec, fs::perm_options::add);  // as a fresh executable
    const auto imagej_mode = fs::status(old_imagej).permissions();
    // 2.0.0 keeps old.jar's content but makes it executable.
    json m = json::parse(manifest_);
    // The content is what the old tree holds, and store_ has no entry for it, so the update can
    // get this file by reuse alone.
    m["files"].push_back(file_entry("jars/old.jar", kOld.at("jars/old.jar"), true));
    manifest_ = m.dump();
    serve_release("/r");
    start_server();
    const fs::path old_jar = state::instance_dir(state::data_dir()) / "jars" / "old.jar";
    const auto jar_mode = fs::status(old_jar).permissions();

    // The new tree cannot be moved into place: the old one is put back.
    InstallOptions options;
    // Refuses the one move that would put the new tree in place and lets the others through, among
    // them the one that puts the old tree back. At that moment the new tree is complete and still
    // beside the old one, so the link counts can be read: 2 means a name in each tree, 1 a file of
    // its own.
    options.rename = [](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        if (from.filename() == "snapshot-temp") {
            EXPECT_EQ(fs::hard_link_count(from / "ImageJ-win64.exe"), 2u) << "linked, not copied";
            EXPECT_EQ(fs::hard_link_count(from / "jars" / "old.jar"), 1u) << "its mode changes: copied";
            return std::unexpected(std::string("refused by the test"));
        }
        return platform::rename_replace(from, to);
    };
    auto messages = run(release("/r"), options);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::holds_alternative<domain::Error>(messages.back()));
    EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), kOld));
    // Hard links share one file and so one mode. Had old.jar been linked, making the new name
    // executable would have changed the old tree too, and comparing contents would not show it.
    EXPECT_EQ(fs::status(old_jar).permissions(), jar_mode) << "the old tree's file was not made executable";
    EXPECT_EQ(fs::status(old_imagej).permissions(), imagej_mode);
}

// A file of the installed build that is also the user's file elsewhere (a folder
// of the tree linked to one outside, or a second hard link) holds the right
// content, but must be copied: a hard link would tie the new build to it.
TEST_F(UpdateByManifest, AFileSharedWithOneOutsideTheInstanceIsCopiedNotLinked) {
    // Both cases leave the right content of new.jar under the installed tree's path, but in a file
    // that also has a place outside. The update should take the content and leave the file itself
    // alone.
    const fs::path instance = state::instance_dir(state::data_dir());
    struct Case {
        const char* name;
        std::function<void(const fs::path& outside_jar)> share;
    };
    const std::vector<Case> cases = {
        {"a folder of the tree is a link to one outside",
         [&](const fs::path& outside_jar) {
             fs::remove_all(instance / "jars");
             // The installed path now leads through a link, while the file itself has a single
             // name. A check of the link count alone would therefore not notice this case.
             fs::create_directory_symlink(outside_jar.parent_path(), instance / "jars");
         }},
        {"the file has a second hard link outside",
         [&](const fs::path& outside_jar) {
             fs::remove_all(instance / "jars");
             fs::create_directories(instance / "jars");
             fs::create_hard_link(outside_jar, instance / "jars" / "new.jar");
         }},
    };
    serve_release("/r");
    start_server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir user;
        const fs::path outside_jar = user / "mine" / "new.jar";
        test::write_file(outside_jar, kNew.at("jars/new.jar"));
        // remove_all deletes a link to a folder, not what it points to, so clearing the tree of an
        // earlier case does not reach into a user's folder.
        fs::remove_all(instance);
        write_tree(instance, kOld);
        // The record left by the previous case describes the 2.0.0 tree. Removing it makes each
        // case start like a first update.
        fs::remove(installed_files_path(state::data_dir()));
        c.share(outside_jar);
        // Hits add up over the cases, so the check below compares with the count before this run
        // rather than with 0.
        const int fetched_before = hits(store_path("/r", kNew.at("jars/new.jar")));

        auto messages = run(release("/r"));

        EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
        EXPECT_TRUE(same_tree(read_files(instance), kNew));
        EXPECT_EQ(hits(store_path("/r", kNew.at("jars/new.jar"))), fetched_before) << "its content was reused";
        EXPECT_FALSE(fs::is_symlink(instance / "jars"));
        // In the second case the count was 2 before the update. It drops to 1 when the old tree
        // goes, provided the new one did not link to the file; in the first case a link from the
        // new build would have raised it to 2.
        EXPECT_EQ(fs::hard_link_count(outside_jar), 1u) << "the new build shares no file with the user's";
        EXPECT_EQ(test::read_file(outside_jar), kNew.at("jars/new.jar"));
    }
}

// A build of many files is planned and assembled on several workers: files
// changed in place (same size) are fetched, unchanged ones reused, a large one
// among them, and the tree is exactly the manifest's.
TEST_F(UpdateByManifest, ManyFilesEndInExactlyTheNewTreeFetchingOnlyWhatChanged) {
    Tree old_tree = kOld;
    Tree new_tree = kNew;
    // Three MiB and 7 bytes: large beside the class files, and not a whole number of MiB, so a
    // short last piece has to be handled as well.
    const std::string large(3 * 1024 * 1024 + 7, 'L');
    old_tree["lib/large.dll"] = large;
    new_tree["lib/large.dll"] = large;
    std::vector<std::string> changed;
    for (int i = 0; i < 160; ++i) {
        const std::string path = fmt::format("jars/pkg{}/Class{}.class", i % 7, i);
        // The index is part of the text, so each class file has its own digest and store file, and
        // the hits below count one file each.
        const std::string content = fmt::format("class {} {}", i, std::string(100 + i, 'c'));
        old_tree[path] = content;
        // Of the 160 files, 10 are edited (3, 19, ... 147), 10 are dropped (9, 25, ... 153) and
        // 140 stay as they are.
        if (i % 16 == 3) {
            std::string edited = content;
            edited[0] = 'C';  // same size: only the digest tells
            new_tree[path] = edited;
            changed.push_back(edited);
        } else if (i % 16 != 9) {
            new_tree[path] = content;  // every 16th from 9 is dropped
        }
    }
    write_tree(state::instance_dir(state::data_dir()), old_tree);
    json files = json::array();
    store_.clear();
    for (const auto& [path, content] : new_tree) {
        files.push_back(file_entry(path, content, path.ends_with(".exe")));
        store_[sha256_hex(content)] = zstd(content);
    }
    // No folders are listed although the files lie in several, so those folders have to be created
    // from the file paths.
    manifest_ = json{{"format", 1}, {"version", "2.0.0"}, {"directories", json::array()}, {"files", files}}.dump();
    serve_release("/r");
    start_server();
    auto messages = run(release("/r"));

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
    EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), new_tree));
    EXPECT_EQ(hits("/Kestro-Win64.zip"), 0);
    for (const auto& content : changed) EXPECT_EQ(hits(store_path("/r", content)), 1);
    EXPECT_EQ(hits(store_path("/r", large)), 0) << "the large file is reused";
    // Index 0 is neither edited nor dropped, so this file stands for the unchanged small ones.
    EXPECT_EQ(hits(store_path("/r", new_tree.at("jars/pkg0/Class0.class"))), 0);
}

// The task runs on a thread of its own, while this one watches its messages and sets the flag once
// a download has reported progress.
TEST_F(UpdateByManifest, CancelDuringAStoreDownloadIsACancelNotAFallback) {
    serve_release("/r");
    // One store file that trickles, so Cancel lands in the middle of it.
    const std::string slow = store_[sha256_hex(kNew.at("jars/new.jar"))];
    std::atomic<bool> released{false};
    server_.server().Get(
        store_path("/r", kNew.at("jars/new.jar")), [&](const httplib::Request&, httplib::Response& res) {
            // The provider is called again until the full length has been sent. At offset 0 it
            // sends a single byte, at offset 1 it waits for `released` and then sends the other
            // size - 1 bytes. The wait ends after 10 seconds in any case, so a failing test does
            // not hang the server. `slow` is captured by value because the provider outlives the
            // handler's call.
            res.set_content_provider(slow.size(), "application/octet-stream",
                                     [&, slow](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             (void)test::wait_until([&] { return released.load(); },
                                                                    std::chrono::seconds(10));
                                         }
                                         sink.write(slow.data() + offset, offset == 0 ? 1 : slow.size() - offset);
                                         return true;
                                     });
        });
    start_server();
    auto cancel = messages::make_cancel_flag();
    auto [sender, receiver] = messages::make_channel<WorkerMessage>();
    std::thread task([&, sender = sender] {
        install_release(state::default_context(), release("/r"), messages::TaskReporter(sender, nullptr, cancel));
    });
    std::vector<WorkerMessage> messages;
    (void)test::wait_until([&] {
        // Each poll takes what has come in and keeps it, so the complete sequence can be checked
        // at the end.
        auto more = drain(receiver);
        messages.insert(messages.end(), more.begin(), more.end());
        return !messages.empty() && std::holds_alternative<domain::Progress>(messages.back());
    });
    // Cancel is set before the rest of the file is let go. The other way round, the download could
    // finish and the update go on before the flag was seen.
    cancel->store(true);
    released = true;
    task.join();
    // After join the task can send nothing more, so this second drain gets the messages that
    // followed Cancel.
    auto rest = drain(receiver);
    messages.insert(messages.end(), rest.begin(), rest.end());

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Cancelled");
    // A cancelled update leaves the installed build as it was, and below, no folder of store
    // files.
    EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), kOld));
    EXPECT_EQ(hits("/Kestro-Win64.zip"), 0) << "no fallback after Cancel";
    EXPECT_FALSE(fs::exists(state::downloads_dir(state::data_dir()) / "store"));
}

// Endless answers where the manifest names a length or a limit: reading stops
// there, what was written goes, and the archive then has the disk to itself.
TEST_F(UpdateByManifest, AnEndlessManifestOrStoreFileStopsAtItsLimitAndTheArchiveFitsAfterwards) {
    // 80 MiB holds a manifest up to its limit of 67108864 bytes (64 MiB), so in the first case the
    // limit stops the reading and not a full disk. Where such a volume cannot be had, the test is
    // skipped with the reason.
    test::SmallVolume volume(home_.data_dir(), 80 * 1024 * 1024);
    if (!volume.skip_reason().empty()) GTEST_SKIP() << volume.skip_reason();
    const std::string jar_store = store_path("/r", kNew.at("jars/new.jar"));
    struct Case {
        const char* name;
        std::string endless;       // the path that never ends
        std::uint64_t leave_free;  // 0: the volume as it is
        std::string why;           // inside the fallback line
    };
    // A manifest has a fixed limit, a store file the storedSize its entry states. In the third
    // case 3 MiB are left free, so writing fails long before 64 MiB and the message is that of the
    // write.
    const std::vector<Case> cases = {
        {"manifest", "/r/m.json", 0, "is larger than 67108864 bytes"},
        {"store file", jar_store, 0,
         fmt::format("is larger than {} bytes", store_[sha256_hex(kNew.at("jars/new.jar"))].size())},
        {"manifest on a nearly full volume", "/r/m.json", 3 * 1024 * 1024, "Failed to write to file: "},
    };
    std::string endless;
    std::mutex endless_mutex;
    // Takes each path under /r/, hands the ordinary ones to the route server and lets the chosen
    // one run without end. The handler runs on the server's threads while the test changes
    // `endless`, hence the mutex. The provider runs after the handler has returned, so the lock is
    // not held while data streams.
    server_.server().Get(R"(/r/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(endless_mutex);
        if (req.path != endless) {
            server_.answer(req, res);
            return;
        }
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, '{');
            // The write fails once the client has closed the connection, and returning that result
            // ends the stream. Returning true regardless would keep it going.
            return sink.write(piece.data(), piece.size());
        });
    });
    serve_release("/r");
    std::vector<std::pair<std::string, std::string>> entries(kNew.begin(), kNew.end());
    serve("/Kestro-Win64.zip", test::make_zip(entries));
    start_server();
    const fs::path filler = home_.data_dir() / "filler";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears downloads, record and tree of the previous case, so the space and the starting
        // point are the same each time.
        for (const auto& entry : fs::directory_iterator(home_.data_dir())) fs::remove_all(entry.path());
        write_tree(state::instance_dir(state::data_dir()), kOld);
        {
            std::lock_guard lock(endless_mutex);
            endless = c.endless;
        }
        if (c.leave_free > 0) {
            // Fills the volume, then shortens the filler by the wanted amount. That leaves the
            // free space close to `leave_free` without having to know how much the file system
            // uses itself.
            volume.fill(filler);
            fs::resize_file(filler, fs::file_size(filler) - c.leave_free);
        }
        testing::internal::CaptureStderr();
        auto messages = run(release("/r"));
        const std::string log = testing::internal::GetCapturedStderr();

        // Just the end is compared, because messages of the failed attempt may come before those
        // of the archive.
        EXPECT_TRUE(sequence_of(messages).ends_with("Downloading Progress+ Extracting Installed"))
            << sequence_of(messages) << "\n"
            << log;
        EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), kNew));
        EXPECT_TRUE(log.starts_with("Update by manifest failed (")) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_TRUE(read_files(state::downloads_dir(state::data_dir())).empty()) << "nothing of the failed fetch stays";
        // Removing a file that does not exist is no error, so this also serves the cases that made
        // no filler.
        fs::remove(filler);
    }
}

// ---- patches ----

// The program of 2.0.0 differs from the installed one in a few bytes; its patch
// is served beside the store, and each case breaks it in one way.
class UpdateByPatch : public UpdateByManifest {
protected:
    void SetUp() override {
        UpdateByManifest::SetUp();
        // 6000 numbers of 8 hex digits make 48000 characters. The product is unsigned and wraps at
        // 2^32: 0 gives 00000000, 1 gives 9e3779b1. The text has few repeats, so its store file
        // stays large and the patch is much the cheaper way.
        for (int i = 0; i < 6000; ++i) base_ += fmt::format("{:08x}", i * 2654435761u);
        target_ = base_;
        // Ten single characters change, at 100, 5100, ... 45100.
        for (std::size_t k = 100; k < target_.size(); k += 5000) target_[k] = '!';
        // The inserted 300 characters shift what follows, so the patch has to find the base's
        // content at other offsets and not just in place. The target ends up 48300 characters
        // long.
        target_.insert(7000, std::string(300, '+'));
        install_old();
        expected_ = kNew;
        expected_[kProgram] = target_;
        // Made last, when base_ and target_ have their final content.
        patch_ = zstd_patch(base_, target_);
    }

    // 1.0.0 as installed, with the program the patch applies to, and no record.
    void install_old() {
        (void)platform::remove_tree(state::instance_dir(state::data_dir()));
        (void)platform::remove_file(installed_files_path(state::data_dir()));
        Tree installed = kOld;
        installed[kProgram] = base_;
        write_tree(state::instance_dir(state::data_dir()), installed);
    }

    // The manifest with the program's patch (of `size`, the real one's by default).
    void publish(std::optional<std::uint64_t> size = std::nullopt) {
        // Replaces the program's entry as a whole, so a patch or size from an earlier call is gone
        // and publish can be repeated for each case. Call it before serve_release, which copies
        // manifest_ and store_.
        json m = json::parse(manifest_);
        for (auto& f : m["files"]) {
            if (f["path"] != kProgram) continue;
            f = file_entry(kProgram, target_, true);
            f["patches"] = json::array({{{"base", sha256_hex(base_)}, {"size", size.value_or(patch_.size())}}});
        }
        manifest_ = m.dump();
        store_[sha256_hex(target_)] = zstd(target_);
        // Keeps the fixture honest: if the patch were not well below the store file's size,
        // fetching the whole file could be the right choice and the tests would prove nothing.
        ASSERT_LT(patch_.size() * 2, store_[sha256_hex(target_)].size()) << "the fixture's patch must pay";
    }
    // A patch is named by the digests of both ends, base first, so one target can have patches
    // from several bases side by side.
    std::string patch_path() const {
        return fmt::format("/r/store/patches/{}-{}.zst", sha256_hex(base_), sha256_hex(target_));
    }

    // Must match the program's key in kOld and kNew: install_old and publish replace the entry
    // under this name.
    static constexpr const char* kProgram = "kestro-windows-x64-gui.exe";
    std::string base_, target_, patch_;
    Tree expected_;
};

TEST_F(UpdateByPatch, AChangedFileTravelsAsAPatchFromItsInstalledContent) {
    publish();
    serve_release("/r");
    serve(patch_path(), patch_);
    start_server();
    auto messages = run(release("/r"));

    EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
    EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), expected_));
    // The installed program was written without regard to its mode, while the manifest says
    // executable. A file built from a patch must get the manifest's mode like a fetched one.
    EXPECT_NE(fs::status(state::instance_dir(state::data_dir()) / kProgram).permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(hits(patch_path()), 1);
    EXPECT_EQ(hits(store_path("/r", target_)), 0) << "the patch stands in for the store file";
    auto last = std::get<domain::Progress>(messages[messages.size() - 3]);
    // The total is planned with the patch's size in place of the program's storedSize, so the bar
    // matches what travels.
    EXPECT_EQ(last.total, patch_.size() + store_[sha256_hex(kNew.at("jars/new.jar"))].size());
}

// Whatever is wrong with a patch, the file's whole store file is fetched and
// the tree ends exactly as the manifest says.
TEST_F(UpdateByPatch, AnyFaultOfAPatchFetchesTheWholeStoreFile) {
    // A frame whose window (2 GiB) is beyond what a launcher decodes patches in.
    const std::string wide_window = std::string("\x28\xb5\x2f\xfd\x00\xa8\x09\x00\x00", 9) + "x";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // 1: the patch was requested and then given up. 0: the plan ruled it out, so nothing was
        // requested and nothing is reported.
        int patch_hits;
        const char* why;  // in the line that says the patch was given up; nullptr: none
    };
    const std::vector<Case> cases = {
        {"the patch is missing", [this] { publish(); }, 1, "404"},
        {"the patch is damaged",
         [this] {
             publish();
             std::string damaged = patch_;
             // The length stays as published and the first third is left intact, so the fault
             // cannot be told from the size. It shows in decoding or in the digest of the result,
             // and the expected text is left open.
             for (std::size_t k = damaged.size() / 3; k < damaged.size() - 8; k += 7) damaged[k] ^= 0x55;
             serve(patch_path(), damaged);
         },
         1, ""},
        {"the patch is cut short",
         [this] {
             publish();
             serve(patch_path(), patch_.substr(0, patch_.size() / 2));
         },
         1, "bytes"},
        {"the patch needs too large a window",
         [&] {
             // The manifest states this frame's own length, so the size check passes and the
             // refusal comes from the window it asks for.
             publish(wide_window.size());
             serve(patch_path(), wide_window);
         },
         1, "memory"},
        {"the base changed though the record vouches for it",
         [this] {
             // Same size and a record that names the base's digest: only reading tells.
             std::string other = base_;
             // One flipped bit in the middle, which leaves the size equal to the base's.
             other[other.size() / 2] ^= 1;
             write_tree(state::instance_dir(state::data_dir()), {{kProgram, other}});
             BuildManifest claimed;
             claimed.files.push_back({kProgram, other.size(), sha256_hex(base_), true, 0, {}});
             // Recorded after the file was changed, so the record covers the file as it now lies
             // there. The plan believes it and requests the patch; the mismatch appears when the
             // base is read.
             ASSERT_TRUE(record_installed_files(installed_files_path(state::data_dir()),
                                                state::instance_dir(state::data_dir()), claimed));
             publish();
             serve(patch_path(), patch_);
         },
         1, "not the patch's base"},
        {"base and result would exceed the window a patch is decoded in",
         [this] {
             // A base of 1 GiB, sparse, that the record names as the patch's base:
             // with the new file the manifest states, more than the window holds.
             const fs::path program = state::instance_dir(state::data_dir()) / kProgram;
             // Extends the file with zeros to the full window. The base alone fills it, so the
             // 48300 bytes of the result no longer fit and the patch is ruled out without reading
             // the base.
             fs::resize_file(program, kPatchWindow);
             BuildManifest claimed;
             claimed.files.push_back({kProgram, kPatchWindow, sha256_hex(base_), true, 0, {}});
             ASSERT_TRUE(record_installed_files(installed_files_path(state::data_dir()),
                                                state::instance_dir(state::data_dir()), claimed));
             publish();
             serve(patch_path(), patch_);
         },
         0, nullptr},
        {"the installed file is not the base",
         [this] {
             // The content has another digest than the patch's base, so no patch applies.
             write_tree(state::instance_dir(state::data_dir()), {{kProgram, "something else"}});
             publish();
             serve(patch_path(), patch_);
         },
         0, nullptr},
    };
    start_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: install_old also removes the record of the previous case, clear drops
        // the routes and counts so that each case sees its own hits, `arrange` then spoils one
        // thing, and serve_release comes last because publish has changed the manifest.
        install_old();
        server_.clear();
        c.arrange();
        serve_release("/r");
        testing::internal::CaptureStderr();
        auto messages = run(release("/r"));
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
        EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), expected_));
        EXPECT_EQ(hits(patch_path()), c.patch_hits);
        if (c.why) {
            EXPECT_NE(said.find("fetching the whole file"), std::string::npos) << said;
            EXPECT_NE(said.find(c.why), std::string::npos) << said;
        } else {
            // Choosing the whole file from the start is an ordinary plan, not a failure, so
            // nothing may be written to stderr.
            EXPECT_EQ(said, "");
        }
        // The store file is fetched once whether the patch failed or was not tried, and a bad
        // patch does not throw the update back to the archive.
        EXPECT_EQ(hits(store_path("/r", target_)), 1);
        EXPECT_EQ(hits("/Kestro-Win64.zip"), 0);
        EXPECT_FALSE(fs::exists(state::downloads_dir(state::data_dir()) / "store"));
    }
}

// ---- the compressed manifest ----

TEST_F(UpdateByManifest, TheCompressedManifestStandsInForThePlainOneAndFallsBackToIt) {
    struct Case {
        const char* name;
        bool damaged;
        bool wrong_digest;
        int plain_hits;
    };
    // When the compressed form cannot be used, the plain manifest is requested once and the update
    // goes on from there.
    const std::vector<Case> cases = {
        {"sound", false, false, 0},
        {"damaged", true, true, 1},
        {"another digest", false, true, 1},
    };
    serve_release("/r");
    start_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_tree(state::instance_dir(state::data_dir()), kOld);
        // Resets the counts and keeps the routes, since serve_release was called once for all the
        // cases.
        server_.clear_hits();
        std::string packed = zstd(manifest_);
        // The digest covers the compressed bytes and is taken before they are cut. The wrong one
        // is the plain manifest's: well formed, but not that of the file served.
        const std::string digest = sha256_hex(c.wrong_digest ? manifest_ : packed);
        if (c.damaged) packed.resize(packed.size() / 2);
        // Replaces the body the previous case served under the same path.
        serve("/r/m.json.zst", packed);
        auto r = release("/r");
        r.downloads[0].manifestZstUrl = server_.url("/r/m.json.zst");
        r.downloads[0].manifestZstSha256 = digest;
        auto messages = run(r);

        EXPECT_EQ(sequence_of(messages), "Downloading Progress+ Extracting Installed");
        EXPECT_TRUE(same_tree(read_files(state::instance_dir(state::data_dir())), kNew));
        // Requested once even when it is unusable: a bad answer is not asked for again but leads
        // straight to the plain manifest.
        EXPECT_EQ(hits("/r/m.json.zst"), 1);
        EXPECT_EQ(hits("/r/m.json"), c.plain_hits);
        EXPECT_EQ(hits("/Kestro-Win64.zip"), 0);
        (void)platform::remove_tree(state::instance_dir(state::data_dir()));
        (void)platform::remove_file(installed_files_path(state::data_dir()));
    }
}

}  // namespace
}  // namespace kestro::install
