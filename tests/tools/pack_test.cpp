// kestro-release pack: the release folder it writes, run as the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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

// Has no trailing slash, so the tests build expected URLs as kBase followed by "/files/..." and
// cut the changelog's relative path out after its length plus one.
constexpr const char* kBase = "http://127.0.0.1:8123";

// Each test starts from a fresh fixture: a small build folder, a launcher executable and a release
// folder that no pack has touched yet. The tests run the release tool as a child process, then
// read the folder back from disk, so they check what a server would hand out and not the tool's
// inner state. Tests that need a second release change build_ and pack again into the same out_.
class PackRelease : public ::testing::Test {
protected:
    // Lays out the smallest build that pack accepts: both programs must lie at its top, or pack
    // refuses it. The other entries each stand for one thing to preserve, namely binary content, a
    // name beyond ASCII, an empty folder and differing modes.
    void SetUp() override {
        write_file(build_ / "kestro-windows-x64-gui.exe", "application build");
        write_file(build_ / "ImageJ-win64.exe", "imagej build");
        // The explicit length is needed because the content holds a NUL: built from the bare
        // literal, the string would end there, and the archive and store checks would no longer
        // cover binary content.
        write_file(build_ / "jars" / "ij.jar", std::string("PK\x03\x04 not a jar\0\xff", 15));
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, the "be" of "berblick" would become part of \x9c.
        write_file(build_ / "docs" /
                       "\xc3\x9c"
                       "berblick.txt",
                   "umlaut in the name");
        fs::create_directories(build_ / "plugins");  // empty folders survive too
        // Modes are set outright, so that the umask of the test run cannot change them. The
        // archive test expects 0755 and 0644 back, and the manifest test expects "executable" to
        // be true for the program and false for the jar.
        fs::permissions(build_ / "kestro-windows-x64-gui.exe", fs::perms(0755));
        fs::permissions(build_ / "ImageJ-win64.exe", fs::perms(0755));
        fs::permissions(build_ / "jars" / "ij.jar", fs::perms(0644));
        // Has to look like a Windows x86-64 program, since pack refuses any other launcher. It
        // gets mode 0644 so that an execute bit found in the launcher archive can come from pack
        // alone.
        write_file(launcher_, fake_windows_executable("new launcher executable"));
        fs::permissions(launcher_, fs::perms(0644));
    }

    // Packs build_ as version 1.0.0 into out_, with the extra options after the required ones. The
    // version is fixed, so a test that publishes 1.1.0 calls run_process itself. The result is
    // handed back unchecked: look at exit_code before reading any published file.
    ProcessResult pack(std::vector<std::string> extra) {
        std::vector<std::string> args{"pack",       "--build", build_.string(), "--version",  "1.0.0",
                                      "--base-url", kBase,     "--out",         out_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_process(kReleaseTool, args);
    }

    // Reads the file anew at each call, so after a second pack it shows the newer release. A
    // missing or broken answer makes the JSON parser throw, which fails the test that called it.
    json answer() const { return json::parse(read_file(out_ / "api" / "channels" / "ordune" / "latest")); }

    // Must stay the first member: the three paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir dir_;
    fs::path build_ = dir_ / "build";
    fs::path out_ = dir_ / "release";
    fs::path launcher_ = dir_ / "new-launcher";
};

// Each key of the answer with the JSON type the release service's schema gives it.
void expect_schema_types(const json& a) {
    // A failed ASSERT returns from this helper alone, and the calling test goes on. Required keys
    // are read with at(), which throws when one is missing, where operator[] on a const object
    // would be undefined behaviour.
    ASSERT_TRUE(a.is_object());
    EXPECT_TRUE(a.at("id").is_string());
    EXPECT_TRUE(a.at("lastModified").is_string());
    const json& d = a.at("data");
    ASSERT_TRUE(d.is_object());
    // These keys may be absent, as launcherVersion is when no launcher is announced, so their type
    // is checked only where they exist.
    for (const char* key : {"version", "release-date", "summary", "launcherVersion", "changelogUrl"}) {
        if (d.contains(key)) {
            EXPECT_TRUE(d[key].is_string()) << key;
        }
    }
    ASSERT_TRUE(d.at("downloads").is_array());
    for (const auto& dl : d["downloads"]) {
        // Covers whatever keys an entry has, so a key added to the downloads later must be a
        // string as well or this fails.
        for (const auto& [key, value] : dl.items()) EXPECT_TRUE(value.is_string()) << key;
        EXPECT_TRUE(dl.contains("url"));
    }
}

// Follows one full release from the archives to the answer that points at them. The mirror has a
// path of its own, which shows that "files/..." is appended to the whole mirror URL and does not
// replace its path.
TEST_F(PackRelease, WritesArchivesDigestsAndAChannelAnswerBelowTheBaseUrl) {
    auto r = pack({"--launcher", launcher_.string(), "--launcher-version", "2.2.1", "--mirror-base-url",
                   "http://127.0.0.1:8124/mirror"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    fs::path app = out_ / "files" / "KestroOrdune-1.0.0-Win64.zip";
    fs::path launcher = out_ / "files" / "KestroLauncher-2.2.1-Windows-x64.zip";
    for (const auto& zip : {app, launcher}) {
        SCOPED_TRACE(zip.string());
        // A bare digest and a line break: what the checksum fetch trims and compares.
        EXPECT_EQ(read_file(zip.string() + ".sha256"), sha256_hex(read_file(zip)) + "\n");
    }

    json a = answer();
    expect_schema_types(a);
    const json& d = a["data"];
    EXPECT_EQ(d["version"], "1.0.0");
    EXPECT_EQ(d["launcherVersion"], "2.2.1");
    // The order counts, not just the number: the application is entry 0 and the launcher entry 1,
    // and other tests read downloads[0] as the application. The ASSERT keeps the two lookups below
    // within bounds.
    ASSERT_EQ(d["downloads"].size(), 2u);
    const json& app_dl = d["downloads"][0];
    const json& launcher_dl = d["downloads"][1];
    EXPECT_EQ(app_dl["name"], "Kestro Ordune (Windows .zip)");
    EXPECT_EQ(app_dl["url"], "http://127.0.0.1:8123/files/KestroOrdune-1.0.0-Win64.zip");
    EXPECT_EQ(app_dl["mirrorUrl"], "http://127.0.0.1:8124/mirror/files/KestroOrdune-1.0.0-Win64.zip");
    EXPECT_EQ(app_dl["sha256Url"], "http://127.0.0.1:8123/files/KestroOrdune-1.0.0-Win64.zip.sha256");
    EXPECT_EQ(launcher_dl["name"], "Launcher (Windows .zip)");
    EXPECT_EQ(launcher_dl["url"], "http://127.0.0.1:8123/files/KestroLauncher-2.2.1-Windows-x64.zip");
    EXPECT_EQ(launcher_dl["sha256Url"], "http://127.0.0.1:8123/files/KestroLauncher-2.2.1-Windows-x64.zip.sha256");
    // The installer takes the first URL holding "Win64.zip": the launcher's must not hold it.
    EXPECT_EQ(launcher_dl["url"].get<std::string>().find("Win64.zip"), std::string::npos);

    // The default changelog page is published with the release.
    std::string changelog = d["changelogUrl"];
    // Guards the substr below, which throws when the text is shorter than the position asked for.
    ASSERT_TRUE(changelog.starts_with(std::string(kBase) + "/"));
    // Turns the URL back into a file of the release folder. kBase has 21 characters, so substr(22)
    // drops the slash too. With the slash left on, the right-hand side would be an absolute path
    // and out_ / path would discard out_.
    EXPECT_NE(read_file(out_ / changelog.substr(std::string(kBase).size() + 1)).find("Kestro Ordune 1.0.0"),
              std::string::npos);

    // Nothing of this machine's layout leaks into what is published.
    std::string text = read_file(out_ / "api" / "channels" / "ordune" / "latest");
    // The temporary folder's path is part of both the --build and the --out argument, so a name or
    // text taken from the arguments unshortened would show up here and in the entry names below.
    EXPECT_EQ(text.find(dir_.path().string()), std::string::npos);
    for (const auto& [name, item] : read_zip(app)) EXPECT_EQ(name.find(dir_.path().string()), std::string::npos);
}

TEST_F(PackRelease, ArchiveHoldsTheBuildUnderOneTopLevelFolderWithModesAndUtf8Names) {
    auto r = pack({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::path app = out_ / "files" / "KestroOrdune-1.0.0-Win64.zip";
    auto items = read_zip(app);

    // Entry names use forward slashes, and folders end in one. The folder itself is an entry too,
    // which is how the empty plugins folder gets into the archive.
    std::string top = "KestroOrdune-1.0.0/";
    std::vector<std::string> names;
    for (const auto& [name, item] : items) names.push_back(name);
    // Compares the whole list, so an entry too many fails as surely as a missing one. Names stand
    // in byte order, which puts the capital "ImageJ" ahead of "docs".
    EXPECT_EQ(names, (std::vector<std::string>{top, top + "ImageJ-win64.exe", top + "docs/",
                                               top + "docs/\xc3\x9c"
                                                     "berblick.txt",
                                               top + "jars/", top + "jars/ij.jar", top + "kestro-windows-x64-gui.exe",
                                               top + "plugins/"}));
    EXPECT_EQ(items[top + "kestro-windows-x64-gui.exe"].content, "application build");
    EXPECT_EQ(items[top + "jars/ij.jar"].content, read_file(build_ / "jars" / "ij.jar"));
    EXPECT_EQ(items[top + "kestro-windows-x64-gui.exe"].mode, 0755u);
    EXPECT_EQ(items[top + "jars/ij.jar"].mode, 0644u);
    EXPECT_TRUE(items[top + "plugins/"].is_dir);

    // The creating system and the name-encoding flag are read from the central directory, since a
    // mode or name that one reader gets right may still be misread by another.
    for (const auto& e : read_central_directory(app)) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.made_by_system, 3u);  // Unix, so readers honour the mode bits
        // Without the flag a ZIP reader may take the name for a legacy code page and unpack the
        // umlaut as two other characters. Names in plain ASCII read the same either way, so
        // nothing is asked of them.
        if (e.name.find("\xc3\x9c") != std::string::npos) {
            EXPECT_TRUE(e.utf8_flag);
        }
    }
}

TEST_F(PackRelease, LauncherArchiveHoldsTheExecutableUnderItsFixedNameWithTheExecuteBit) {
    auto r = pack({"--launcher", launcher_.string(), "--launcher-version", "2.3.0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::path zip = out_ / "files" / "KestroLauncher-2.3.0-Windows-x64.zip";
    auto items = read_zip(zip);
    // The executable is the sole entry, with no folder around it. Its name in the archive comes
    // from pack, as the source file is called "new-launcher".
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.begin()->first, "kestro-launcher-win64.exe");
    EXPECT_EQ(items.begin()->second.content, fake_windows_executable("new launcher executable"));
    auto central = read_central_directory(zip);
    ASSERT_EQ(central.size(), 1u);
    EXPECT_EQ(central[0].made_by_system, 3u);
    // Executable even though the source file was not.
    EXPECT_EQ(central[0].external_attributes >> 16, static_cast<std::uint32_t>(S_IFREG | 0755));
}

// Runs one table of option sets, each packed from the same build, and lets each case look at both
// the answer's data and the folder. The type check of the answer runs for all of them, so leaving
// a key out must not leave a null behind.
TEST_F(PackRelease, OptionsShapeTheAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Has to return void, because the ASSERT macros used in some checks leave the function
        // with a bare return. Such a return ends the check of that case, and the loop moves on to
        // the next.
        std::function<void(const json& data, const fs::path& out)> check;
    };
    std::vector<Case> cases = {
        {"no mirror, no launcher: no mirrorUrl and no launcher entry",
         {},
         [](const json& d, const fs::path&) {
             ASSERT_EQ(d["downloads"].size(), 1u);
             EXPECT_FALSE(d["downloads"][0].contains("mirrorUrl"));
             EXPECT_FALSE(d.contains("launcherVersion"));
         }},
        {"--no-sha256 leaves out digests and their URLs",
         {"--no-sha256", "--launcher", "LAUNCHER", "--launcher-version", "2.2.1"},
         [](const json& d, const fs::path& out) {
             for (const auto& dl : d["downloads"]) EXPECT_FALSE(dl.contains("sha256Url"));
             EXPECT_FALSE(fs::exists(out / "files" / "KestroOrdune-1.0.0-Win64.zip.sha256"));
             EXPECT_FALSE(fs::exists(out / "files" / "KestroLauncher-2.2.1-Windows-x64.zip.sha256"));
         }},
        {"trailing slashes of the base URL are dropped",
         {"--base-url", "https://releases.example.test/kestro//"},
         [](const json& d, const fs::path&) {
             // Both slashes have to go: if one were left, joining with "/files/" would give
             // "kestro//files".
             EXPECT_EQ(d["downloads"][0]["url"],
                       "https://releases.example.test/kestro/files/KestroOrdune-1.0.0-Win64.zip");
         }},
        {"a given changelog URL is used and no page is written",
         {"--changelog-url", "https://example.test/notes/1.0.0"},
         [](const json& d, const fs::path& out) {
             EXPECT_EQ(d["changelogUrl"], "https://example.test/notes/1.0.0");
             EXPECT_FALSE(fs::exists(out / "changelog" / "1.0.0.html"));
         }},
        {"--launcher-version alone announces a launcher without an archive",
         {"--launcher-version", "9.0.0"},
         [](const json& d, const fs::path&) {
             // Announcing a version and offering an archive are separate: launcherVersion is set,
             // while the application stays the sole download.
             EXPECT_EQ(d["launcherVersion"], "9.0.0");
             EXPECT_EQ(d["downloads"].size(), 1u);
         }},
        {"release date and summary",
         {"--release-date", "2026-03-05", "--summary", "Faster start-up"},
         [](const json& d, const fs::path&) {
             EXPECT_EQ(d["release-date"], "2026-03-05");
             EXPECT_EQ(d["summary"], "Faster start-up");
         }},
        {"--no-top-folder puts the build at the archive's root",
         {"--no-top-folder"},
         [](const json&, const fs::path& out) {
             auto items = read_zip(out / "files" / "KestroOrdune-1.0.0-Win64.zip");
             EXPECT_TRUE(items.contains("kestro-windows-x64-gui.exe"));
             EXPECT_FALSE(items.contains("KestroOrdune-1.0.0/"));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, so that the checks for absent files cannot trip over what an
        // earlier case wrote, and so that packing 1.0.0 in another shape does not meet a published
        // 1.0.0.
        TempDir out;
        std::vector<std::string> args{"pack",  "--build", build_.string(),    "--version",
                                      "1.0.0", "--out",   out.path().string()};
        bool has_base = false;
        for (auto& a : c.args) {
            // "LAUNCHER" in the table stands for the fixture's launcher path and is replaced in
            // place, which is why the loop takes the cases by non-const reference.
            if (a == "LAUNCHER") a = launcher_.string();
            if (a == "--base-url") has_base = true;
        }
        // The default base URL is added only where the case brings none, so that --base-url is
        // passed exactly once.
        if (!has_base) args.insert(args.end(), {"--base-url", kBase});
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_process(kReleaseTool, args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        json a = json::parse(read_file(out.path() / "api" / "channels" / "ordune" / "latest"));
        expect_schema_types(a);
        c.check(a["data"], out.path());
    }
}

TEST_F(PackRelease, NewerReleaseReplacesTheAnswerAndKeepsEarlierArchives) {
    ASSERT_EQ(pack({}).exit_code, 0);
    auto r = run_process(kReleaseTool, {"pack", "--build", build_.string(), "--version", "1.1.0", "--base-url", kBase,
                                        "--out", out_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The answer sits at one fixed path and is overwritten, while archives carry the version in
    // their names, so a client that read the earlier answer can still fetch the 1.0.0 archive.
    EXPECT_EQ(answer()["data"]["version"], "1.1.0");
    EXPECT_TRUE(fs::exists(out_ / "files" / "KestroOrdune-1.0.0-Win64.zip"));
    EXPECT_TRUE(fs::exists(out_ / "files" / "KestroOrdune-1.1.0-Win64.zip"));
    // No partial files are left beside the published ones.
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
        EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
    }
}

// Unpacks one Zstandard frame whose header states the content size. Faults come back as marker
// texts instead of exceptions, so that the comparison in the calling test fails and prints the
// reason.
std::string unzstd(const std::string& bytes) {
    auto size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    // Both values are sentinels at the top of the unsigned 64-bit range. Used as a length, either
    // would make the string constructor below throw.
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<no content size>";
    std::string out(size, '\0');
    auto n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return "<not Zstandard>";
    out.resize(n);
    return out;
}

TEST_F(PackRelease, ManifestAndStoreDescribeTheBuildFileByFileAndReleasesShareTheStore) {
    ASSERT_EQ(pack({"--mirror-base-url", "http://127.0.0.1:8124/mirror"}).exit_code, 0);
    const fs::path manifest_file = out_ / "files" / "KestroOrdune-1.0.0.manifest.json";
    const std::string text = read_file(manifest_file);
    const json a = answer();
    const json& dl = a["data"]["downloads"][0];
    EXPECT_EQ(dl["manifestUrl"], std::string(kBase) + "/files/KestroOrdune-1.0.0.manifest.json");
    EXPECT_EQ(dl["manifestMirrorUrl"], "http://127.0.0.1:8124/mirror/files/KestroOrdune-1.0.0.manifest.json");
    // The digest covers the file's exact bytes, so it is taken from the text as read. Parsing the
    // manifest and writing it out again could change spacing or key order, and with them the
    // digest.
    EXPECT_EQ(dl["manifestSha256"], sha256_hex(text));

    json m = json::parse(text);
    EXPECT_EQ(m["format"], 1);
    EXPECT_EQ(m["version"], "1.0.0");
    // Paths relative to the build, as an install of the archive lays them out (no top folder).
    EXPECT_EQ(m["directories"], json::array({"docs", "jars", "plugins"}));
    std::map<std::string, json> files;
    // Indexed by path, so two entries for one path would collapse into one. The count of four
    // below (two programs, the jar and the text file) notices a missing file, and EXPECT lines
    // after it are skipped if it fails.
    for (const auto& f : m["files"]) files[f["path"]] = f;
    ASSERT_EQ(files.size(), 4u);
    for (const auto& [path, f] : files) {
        SCOPED_TRACE(path);
        std::string content = read_file(build_ / path);
        EXPECT_EQ(f["size"], content.size());
        EXPECT_EQ(f["sha256"], sha256_hex(content));
        // The store file is named for the digest of the uncompressed content, while storedSize is
        // the compressed file's size. The name therefore depends on the content alone, which is
        // what lets releases share a store file.
        fs::path stored = out_ / "files" / "store" / (f["sha256"].get<std::string>() + ".zst");
        EXPECT_EQ(f["storedSize"], fs::file_size(stored));
        EXPECT_EQ(unzstd(read_file(stored)), content);
    }
    EXPECT_EQ(files["kestro-windows-x64-gui.exe"]["executable"], true);
    EXPECT_EQ(files["jars/ij.jar"]["executable"], false);

    // 1.1.0 changes one file: the store gains that one content, the rest is shared.
    write_file(build_ / "jars" / "ij.jar", "a new jar");
    auto r = run_process(kReleaseTool, {"pack", "--build", build_.string(), "--version", "1.1.0", "--base-url", kBase,
                                        "--out", out_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string store_line = "wrote files/store/" + sha256_hex("a new jar") + ".zst\n";
    EXPECT_NE(r.out.find(store_line), std::string::npos) << r.out;
    // First and last match being the same position means that exactly one line starts this way.
    // Patches live below files/store/ as well, so this also shows that none was written for the
    // small jar.
    EXPECT_EQ(r.out.find("wrote files/store/"), r.out.rfind("wrote files/store/")) << r.out;
    std::size_t stored = 0;
    // Looks at the store folder itself and not below it, and a folder such as patches adds 0. The
    // four contents of 1.0.0, the old jar among them, plus the new jar make 5.
    for (const auto& e : fs::directory_iterator(out_ / "files" / "store")) stored += e.is_regular_file();
    EXPECT_EQ(stored, 5u) << "four contents of 1.0.0 and the new jar";
    EXPECT_TRUE(fs::exists(manifest_file)) << "the earlier manifest stays, like the earlier archive";
}

// Decodes a patch against the content it was made from.
std::string apply_patch(const std::string& base, const std::string& patch) {
    // Owned by a smart pointer, so that the context is freed on each of the return paths below.
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> zd(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    // The base is the prefix that the patch's matches refer back to. Zstandard keeps a reference
    // and no copy, so base must outlive the decompression, and the prefix holds for the next frame
    // only: a second patch would need it set again.
    ZSTD_DCtx_refPrefix(zd.get(), base.data(), base.size());
    auto size = ZSTD_getFrameContentSize(patch.data(), patch.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<no content size>";
    std::string out(size, '\0');
    auto n = ZSTD_decompressDCtx(zd.get(), out.data(), out.size(), patch.data(), patch.size());
    if (ZSTD_isError(n)) return ZSTD_getErrorName(n);
    out.resize(n);
    return out;
}

TEST_F(PackRelease, ChangedFilesGetAPatchFromTheReleaseBeforeAndTheManifestComesCompressedToo) {
    std::string program;
    // Makes 40000 groups of 8 hex digits, 320000 bytes in all. The product is unsigned and wraps,
    // so the groups show no simple repetition and the compressed program stays far larger than a
    // patch for a few edits.
    for (int i = 0; i < 40000; ++i) program += fmt::format("{:08x}", i * 2654435761u);
    write_file(build_ / "kestro-windows-x64-gui.exe", program);
    ASSERT_EQ(pack({}).exit_code, 0);
    std::string edited = program;
    // Scatters 36 single-byte changes, at 0, 9000 and so on up to 315000. A '#' is no hex digit,
    // so each of them really alters the text.
    for (std::size_t k = 0; k < edited.size(); k += 9000) edited[k] = '#';
    // Shifts all that follows position 1000 by 4096 bytes, so the patch can be small only if
    // matching finds content that has moved. Comparing equal offsets would find next to nothing in
    // common.
    edited.insert(1000, std::string(4096, '+'));
    write_file(build_ / "kestro-windows-x64-gui.exe", edited);
    write_file(build_ / "jars" / "ij.jar", "a new jar");  // too small for a patch to pay
    auto r = run_process(kReleaseTool, {"pack", "--build", build_.string(), "--version", "1.1.0", "--base-url", kBase,
                                        "--out", out_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string text = read_file(out_ / "files" / "KestroOrdune-1.1.0.manifest.json");
    const json manifest = json::parse(text);
    std::map<std::string, json> files;
    for (const auto& each : manifest["files"]) files[each["path"]] = each;
    const json& f = files["kestro-windows-x64-gui.exe"];
    // Has to stop the test on failure: f is const, and operator[] on a const object requires the
    // key to exist.
    ASSERT_TRUE(f.contains("patches")) << f.dump();
    ASSERT_EQ(f["patches"].size(), 1u);
    EXPECT_EQ(f["patches"][0]["base"], sha256_hex(program));
    // A patch is named by the digests of both ends, base first and target second, so that patches
    // from several bases to the same content lie side by side.
    const std::string rel = fmt::format("files/store/patches/{}-{}.zst", sha256_hex(program), sha256_hex(edited));
    EXPECT_NE(r.out.find("wrote " + rel + "\n"), std::string::npos) << r.out;
    const std::string patch = read_file(out_ / rel);
    EXPECT_EQ(f["patches"][0]["size"], patch.size());
    // The patch must come to less than half of the stored file. That leaves room for changes in
    // the compressor while still failing if the base were not used at all.
    EXPECT_LT(patch.size() * 2, f["storedSize"].get<std::size_t>());
    EXPECT_EQ(apply_patch(program, patch), edited);
    EXPECT_FALSE(files["jars/ij.jar"].contains("patches"));
    EXPECT_FALSE(files["ImageJ-win64.exe"].contains("patches")) << "unchanged";

    const std::string packed = read_file(out_ / "files" / "KestroOrdune-1.1.0.manifest.json.zst");
    EXPECT_EQ(unzstd(packed), text);
    const json a = answer();
    const json& dl = a["data"]["downloads"][0];
    EXPECT_EQ(dl["manifestZstUrl"], std::string(kBase) + "/files/KestroOrdune-1.1.0.manifest.json.zst");
    // Each form of the manifest has a digest of its own bytes: the compressed file's here, the
    // plain text's in manifestSha256 below. A launcher can check a download before unpacking it.
    EXPECT_EQ(dl["manifestZstSha256"], sha256_hex(packed));
    EXPECT_EQ(dl["manifestSha256"], sha256_hex(text));
}

// A program-sized text that compresses to a few times a patch of it.
std::string large_text(unsigned seed) {
    std::string text;
    // The seed moves the starting point of one common sequence, so each seed gives another
    // content. The texts still overlap: the text of seed 2 begins with what stands from group 7919
    // on in the text of seed 1.
    for (unsigned i = 0; i < 40000; ++i) text += fmt::format("{:08x}", (i + seed * 7919u) * 2654435761u);
    return text;
}

std::string edited(std::string text, std::size_t from) {
    // Marks every 9000th byte from `from` on. The start decides which bytes change: edited(p0,
    // 100) and then edited(p1, 200) touch different places, so the second result differs from both
    // earlier texts and keeps the first marks. A start beyond the end changes nothing.
    for (std::size_t k = from; k < text.size(); k += 9000) text[k] = '#';
    return text;
}

TEST_F(PackRelease, ChangedFilesGetAPatchFromEachContentOfTheLatestReleasesOnce) {
    const std::string p0 = large_text(1), p1 = edited(p0, 100), p2 = edited(p1, 200);  // changed each time
    const std::string q0 = large_text(2), q2 = edited(q0, 300);                        // the same in 1.0.0 and 1.1.0
    const std::string r0 = large_text(3), r1 = edited(r0, 400);                        // 1.2.0 goes back to 1.0.0's
    const std::string program = "kestro-windows-x64-gui.exe", imagej = "ImageJ-win64.exe", jar = "jars/ij.jar";
    const std::vector<std::map<std::string, std::string>> releases{{{program, p0}, {imagej, q0}, {jar, r0}},
                                                                   {{program, p1}, {imagej, q0}, {jar, r1}},
                                                                   {{program, p2}, {imagej, q2}, {jar, r0}}};
    // Packs releases[first..] into `out` as 1.{i}.0, the last with `extra`; 1.2.0's manifest.
    auto publish = [&](const fs::path& out, std::size_t first, const std::vector<std::string>& extra) {
        for (std::size_t i = first; i < releases.size(); ++i) {
            // Writes all three files for each release, so a later round of cases does not inherit
            // contents from the round before. The fixture's remaining files stay the same
            // throughout.
            for (const auto& [path, content] : releases[i]) write_file(build_ / path, content);
            std::vector<std::string> args{
                "pack",       "--build", build_.string(), "--version", fmt::format("1.{}.0", i),
                "--base-url", kBase,     "--out",         out.string()};
            if (i + 1 == releases.size()) args.insert(args.end(), extra.begin(), extra.end());
            auto r = run_process(kReleaseTool, args);
            // An EXPECT and not an ASSERT, because this lambda returns a string and an ASSERT
            // needs a function returning void.
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
        return read_file(out / "files" / "KestroOrdune-1.2.0.manifest.json");
    };
    auto patch_rel = [](const std::string& base, const std::string& target) {
        return fmt::format("files/store/patches/{}-{}.zst", sha256_hex(base), sha256_hex(target));
    };

    // The published release's content first; a content two releases share, or
    // the new one itself, gives no second patch.
    using Bases = std::map<std::string, std::vector<std::string>>;
    // Bases of 1.2.0, newest release first. The program changed each time and gets p1, then p0.
    // ImageJ was q0 in both earlier releases and gets one patch. The jar returned to r0, so r1 is
    // its one base, as r0 is the new content itself.
    const Bases three{{program, {p1, p0}}, {imagej, {q0}}, {jar, {r1}}};
    const Bases one{{program, {p1}}, {imagej, {q0}}, {jar, {r1}}};
    // Only two releases come before 1.2.0, so a limit of 3 already reaches both and gives the same
    // lists as the default. With 1, p0 drops out, and with 0 no file has a patch.
    const struct {
        std::vector<std::string> options;
        Bases bases;
    } cases[] = {{{}, three},
                 {{"--patch-releases", "3"}, three},
                 {{"--patch-releases", "1"}, one},
                 {{"--patch-releases", "0"}, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? std::string("default") : c.options[1]);
        TempDir folder;
        const std::string text = publish(folder.path(), 0, c.options);
        Bases listed;
        const json manifest = json::parse(text);
        for (const auto& f : manifest["files"]) {
            // A file without patches falls back to an empty array and adds no key, so the case of
            // 0 releases compares equal to an empty map. The order within each list is kept and
            // compared too.
            for (const auto& p : f.value("patches", json::array())) listed[f["path"]].push_back(p["base"]);
        }
        Bases expected;
        for (const auto& [path, bases] : c.bases) {
            for (const auto& base : bases) expected[path].push_back(sha256_hex(base));
        }
        EXPECT_EQ(listed, expected);
        if (c.options.empty()) {
            // The patch a user of 1.0.0 takes gives 1.2.0's program; verify decodes every listed patch.
            EXPECT_EQ(apply_patch(p0, read_file(folder.path() / patch_rel(p0, p2))), p2);
            auto verified = run_process(kReleaseTool, {"verify", "--dir", folder.path().string()});
            EXPECT_EQ(verified.exit_code, 0) << verified.out;
            // Damages the patch in place while its name stays the same, so verify can notice only
            // by decoding it against its base and comparing the result with the digest in the
            // name.
            write_file(folder.path() / patch_rel(p0, p2), edited(read_file(folder.path() / patch_rel(p0, p2)), 50));
            verified = run_process(kReleaseTool, {"verify", "--dir", folder.path().string(), "--json"});
            EXPECT_EQ(verified.exit_code, 1);
            // The full list is compared: the damaged patch is the one problem, and the store files
            // and other patches are not reported along with it. With --json the report is still on
            // standard output although the exit code is 1.
            EXPECT_EQ(json::parse(verified.out)["problems"],
                      json::array({(folder.path() / patch_rel(p0, p2)).string() +
                                   " does not give the content it is named for"}));
        }
        if (c.options == std::vector<std::string>{"--patch-releases", "1"}) {
            // Only the published release's contents, as when it was the only one before.
            TempDir alone;
            // Publishes 1.1.0 and 1.2.0 alone and expects the same manifest byte for byte. This
            // holds only while a manifest carries nothing that varies from run to run, such as a
            // time, and nothing of releases beyond the limit.
            EXPECT_EQ(text, publish(alone.path(), 1, {}));
        }
    }
}

TEST_F(PackRelease, RefusesInputItCannotPublishSafely) {
    fs::create_directories(dir_ / "empty");
    TempDir linked;
    write_file(linked / "build" / "app.exe", "x");
    // The link leads out of the build folder. Following it would publish a file of the packing
    // machine, so the whole pack must be refused, although app.exe beside it is an ordinary file.
    fs::create_symlink("/etc/passwd", linked / "build" / "passwd");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // A part of the expected error text. It ties each refusal to its own reason, as a nonzero
        // exit code alone would also be met by a case failing for something else.
        const char* message;
    };
    std::string build = build_.string(), out = out_.string();
    std::vector<Case> cases = {
        {"missing --build", {"--version", "1.0.0", "--base-url", kBase, "--out", out}, "missing option --build"},
        {"build folder missing",
         {"--build", (dir_ / "nope").string(), "--version", "1.0.0", "--base-url", kBase, "--out", out},
         "is not a folder"},
        {"empty build folder",
         {"--build", (dir_ / "empty").string(), "--version", "1.0.0", "--base-url", kBase, "--out", out},
         "is empty"},
        {"version that climbs out of files/",
         {"--build", build, "--version", "../../evil", "--base-url", kBase, "--out", out},
         "must be letters"},
        {"version with a space",
         {"--build", build, "--version", "1.0 beta", "--base-url", kBase, "--out", out},
         "must be letters"},
        {"empty version", {"--build", build, "--version", "", "--base-url", kBase, "--out", out}, "must be letters"},
        {"launcher without its version",
         {"--build", build, "--version", "1.0.0", "--base-url", kBase, "--out", out, "--launcher", launcher_.string()},
         "--launcher needs --launcher-version"},
        {"release folder inside the build folder",
         {"--build", build, "--version", "1.0.0", "--base-url", kBase, "--out", (build_ / "release").string()},
         "must not lie inside the build folder"},
        {"symbolic link in the build",
         {"--build", (linked / "build").string(), "--version", "1.0.0", "--base-url", kBase, "--out", out},
         "symbolic link"},
        {"unknown option",
         {"--build", build, "--version", "1.0.0", "--base-url", kBase, "--out", out, "--bogus"},
         "unknown option --bogus"},
        {"option without its value", {"--build", build, "--version"}, "needs a value"},
        {"patch releases below 0",
         {"--build", build, "--version", "1.0.0", "--base-url", kBase, "--out", out, "--patch-releases", "-1"},
         "--patch-releases needs a number of releases from 0 to 100, not \"-1\""},
        {"patch releases above 100",
         {"--build", build, "--version", "1.0.0", "--base-url", kBase, "--out", out, "--patch-releases", "101"},
         "--patch-releases needs a number of releases from 0 to 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"pack"};
        // No defaults are filled in here, since a missing option is itself one of the cases. Each
        // row therefore spells out everything else that pack needs.
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_process(kReleaseTool, args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // All but one of the cases name a folder at or below out_ or none at all, and the cases
        // share it, so one that published would make this fail for the later ones too.
        EXPECT_FALSE(fs::exists(out_ / "api")) << "nothing is published";
        // Joined below release/files/, the version "../../evil" would resolve to this path next to
        // the release folder.
        EXPECT_FALSE(fs::exists(dir_ / "evil"));
    }
}

TEST_F(PackRelease, RefusesWhatLaunchersWouldFailOnAndLeavesThePublishedFolderAsItWas) {
    // Publishes 1.0.0 with launcher 2.3.0 first. The cases about versions already published need
    // it, and it gives the others a folder whose contents must survive a refusal.
    ASSERT_EQ(pack({"--launcher", launcher_.string(), "--launcher-version", "2.3.0"}).exit_code, 0);
    const Tree published = read_tree(out_);
    TempDir builds;
    // Returns the path as a string for use in the argument lists. Each call needs a name of its
    // own, as the trees are meant to lie in separate folders.
    auto build_with = [&](const std::string& name, const Tree& tree) {
        write_tree(builds / name, tree);
        return (builds / name).string();
    };
    const Tree programs = {{"kestro-windows-x64-gui.exe", "app"}, {"ImageJ-win64.exe", "imagej"}};
    Tree no_app = programs, no_imagej = programs, folded = programs, folded_beyond_ascii = programs;
    no_app.erase("kestro-windows-x64-gui.exe");
    no_imagej.erase("ImageJ-win64.exe");
    // Both spellings have to exist as separate files, so the temporary folder must be on a file
    // system that tells letter case apart.
    folded["docs/index.html"] = "lower";
    folded["docs/Index.html"] = "upper";
    folded_beyond_ascii["jars/\u00e4.dll"] = "lower";  // as Windows folds them, not A to Z alone
    folded_beyond_ascii["jars/\u00c4.dll"] = "upper";
    write_file(dir_ / "linux-launcher",
               "\x7f"
               "ELF not a Windows program");
    write_file(dir_ / "x86-launcher", fake_windows_executable("32-bit", 0x14c));
    // A valid Windows executable with other content than the published 2.3.0, so that the version
    // conflict is the reason left to refuse it.
    write_file(dir_ / "other-launcher", fake_windows_executable("a rebuilt launcher"));
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after pack --out; --build, --version and --base-url unless given
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no application program",
         {"--build", build_with("no-app", no_app), "--version", "1.1.0"},
         "the build has no kestro-windows-x64-gui.exe at its top"},
        {"no ImageJ",
         {"--build", build_with("no-imagej", no_imagej), "--version", "1.1.0"},
         "the build has no ImageJ-win64.exe at its top"},
        {"names that fold together",
         {"--build", build_with("folded", folded), "--version", "1.1.0"},
         "names that differ only in letter case: \"docs/Index.html\" and \"docs/index.html\""},
        {"names that fold together beyond A to Z",
         {"--build", build_with("folded-beyond-ascii", folded_beyond_ascii), "--version", "1.1.0"},
         "names that differ only in letter case: \"jars/\u00c4.dll\" and \"jars/\u00e4.dll\""},
        {"a published version with other content",
         {"--build", build_with("other", programs)},
         "version 1.0.0 is already published in"},
        {"base URL without scheme",
         {"--base-url", "releases.example.org"},
         "--base-url \"releases.example.org\" is not an absolute http:// or https:// URL"},
        {"base URL without host", {"--base-url", "https:///files"}, "is not an absolute http:// or https:// URL"},
        {"mirror of another scheme",
         {"--mirror-base-url", "ftp://mirror.example.org"},
         "--mirror-base-url \"ftp://mirror.example.org\" is not an absolute"},
        {"another executable as a published launcher version",
         {"--launcher", (dir_ / "other-launcher").string(), "--launcher-version", "2.3.0"},
         "launcher version 2.3.0 is already published in"},
        {"two-number launcher version",
         {"--launcher-version", "2.3"},
         "--launcher-version \"2.3\" is not three numbers"},
        {"launcher version with a suffix", {"--launcher-version", "2.3.0-rc1"}, "is not three numbers"},
        {"launcher that is not a PE file",
         {"--launcher", (dir_ / "linux-launcher").string(), "--launcher-version", "2.3.0"},
         "is not a Windows x86-64 executable (PE, machine AMD64)"},
        {"32-bit Windows launcher",
         {"--launcher", (dir_ / "x86-launcher").string(), "--launcher-version", "2.3.0"},
         "is not a Windows x86-64 executable"},
        {"month 13", {"--release-date", "2026-13-45"}, "--release-date \"2026-13-45\" is not a day of the calendar"},
        {"no leap day in 2026", {"--release-date", "2026-02-29"}, "is not a day of the calendar"},
        {"date in another form", {"--release-date", "5.3.2026"}, "is not a day of the calendar"},
        {"rollout of nobody", {"--rollout", "0"}, "--rollout needs the share of installations"},
        {"rollout above all", {"--rollout", "101"}, "--rollout needs"},
        {"notes file missing", {"--notes", (dir_ / "missing.md").string()}, "cannot read the notes file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"pack", "--out", out_.string()};
        auto given = [&](const char* option) {
            return std::find(c.args.begin(), c.args.end(), option) != c.args.end();
        };
        if (!given("--build")) args.insert(args.end(), {"--build", build_.string()});
        // A case with its own build but no version is packed as the published 1.0.0 and meets the
        // content conflict. A case without a build packs the good fixture build as the new 1.1.0,
        // so the option under test is the one thing wrong with it.
        if (!given("--version")) args.insert(args.end(), {"--version", given("--build") ? "1.0.0" : "1.1.0"});
        if (!given("--base-url")) args.insert(args.end(), {"--base-url", kBase});
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_process(kReleaseTool, args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Compared after each case and against the state before all of them, so a refusal that
        // comes too late, after some file was already written, is caught at the case that caused
        // it.
        EXPECT_TREE(out_, published);
    }

    // The same content again is no conflict; other content is, until the publisher insists.
    EXPECT_EQ(pack({}).exit_code, 0);
    // The same programs were refused as 1.0.0 in the case "a published version with other
    // content". Here --force is the difference.
    auto forced = run_process(kReleaseTool, {"pack", "--build", build_with("forced", programs), "--version", "1.0.0",
                                             "--base-url", kBase, "--out", out_.string(), "--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    // Reads the content from the archive itself: "imagej" is the forced build's, while the first
    // pack stored "imagej build". An exit code of 0 would not show that the archive was replaced.
    EXPECT_EQ(
        read_zip(out_ / "files" / "KestroOrdune-1.0.0-Win64.zip").at("KestroOrdune-1.0.0/ImageJ-win64.exe").content,
        "imagej");
}

TEST_F(PackRelease, UnsignedPackIntoASignedFolderNeedsUnsignedAndThenDropsTheOldSignature) {
    ASSERT_EQ(run_process(kReleaseTool, {"keygen", "--out", (dir_ / "release.key").string()}).exit_code, 0);
    ASSERT_EQ(pack({"--sign-key", (dir_ / "release.key").string()}).exit_code, 0);
    const Tree published = read_tree(out_);
    write_file(build_ / "jars" / "ij.jar", "1.1.0 jar");
    // Does what pack() does, but as version 1.1.0, so that the refused and the accepted run differ
    // in --unsigned alone.
    auto base = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"pack",       "--build", build_.string(), "--version",  "1.1.0",
                                      "--base-url", kBase,     "--out",         out_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_process(kReleaseTool, args);
    };
    auto refused = base({});
    EXPECT_EQ(refused.exit_code, 1);
    // The error must name both the signature file that caused the refusal and, as the next check
    // asks, the two ways out of it.
    EXPECT_NE(refused.err.find("is published signed (api/channels/ordune/latest.sig is there)"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("Pass --sign-key, or --unsigned"), std::string::npos);
    EXPECT_TREE(out_, published);

    auto unsigned_pack = base({"--unsigned"});
    ASSERT_EQ(unsigned_pack.exit_code, 0) << unsigned_pack.err;
    EXPECT_EQ(answer()["data"]["version"], "1.1.0");
    EXPECT_FALSE(answer()["data"].contains("sequence"));
    // The old signature was made for the answer of 1.0.0. Left beside the new answer it would
    // match nothing, and a launcher that checks signatures would reject the release.
    EXPECT_FALSE(fs::exists(out_ / "api" / "channels" / "ordune" / "latest.sig"));
}

TEST_F(PackRelease, LoneNestedFolderIsLiftedSoArchiveAndManifestDescribeTheInstalledTree) {
    TempDir layout;
    // Builds a folder that holds one real folder and, beside it, the litter macOS leaves in
    // archives. The litter must not count, or the folder would no longer be the lone one.
    fs::copy(build_, layout / "KestroOrdune-build", fs::copy_options::recursive);
    write_file(layout / "__MACOSX" / "KestroOrdune-build" / "._ij.jar", "resource fork");
    write_file(layout / ".DS_Store", "folder settings");
    for (bool top_folder : {true, false}) {
        SCOPED_TRACE(top_folder ? "in the release's top folder" : "--no-top-folder");
        TempDir out;
        // Joining an empty name leaves a trailing slash on the path, so this also covers a --build
        // argument typed with one.
        std::vector<std::string> args{"pack", "--build", (layout / "").string(), "--version", "1.0.0", "--base-url",
                                      kBase,  "--out",   out.path().string()};
        if (!top_folder) args.push_back("--no-top-folder");
        auto r = run_process(kReleaseTool, args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("lone folder KestroOrdune-build is published as the installed tree"), std::string::npos);
        json m = json::parse(read_file(out.path() / "files" / "KestroOrdune-1.0.0.manifest.json"));
        std::set<std::string> paths;
        for (const auto& f : m["files"]) paths.insert(f["path"]);
        // The same set is expected in both modes: --no-top-folder changes how the archive is laid
        // out, while the manifest still describes the installed tree without KestroOrdune-build/
        // in its paths.
        EXPECT_EQ(paths, (std::set<std::string>{"kestro-windows-x64-gui.exe", "ImageJ-win64.exe", "jars/ij.jar",
                                                "docs/\xc3\x9c"
                                                "berblick.txt"}));
        auto items = read_zip(out.path() / "files" / "KestroOrdune-1.0.0-Win64.zip");
        if (top_folder) {
            // One folder that the launcher lifts, holding exactly the manifest's tree.
            EXPECT_TRUE(items.contains("KestroOrdune-1.0.0/jars/ij.jar"));
            EXPECT_FALSE(items.contains("KestroOrdune-1.0.0/KestroOrdune-build/"));
            EXPECT_FALSE(items.contains("__MACOSX/"));
        } else {
            // The folder as it lies: the launcher lifts the lone folder and drops the litter itself.
            EXPECT_TRUE(items.contains("KestroOrdune-build/jars/ij.jar"));
            EXPECT_TRUE(items.contains(".DS_Store"));
        }
    }
}

TEST_F(PackRelease, DryRunWritesNothingAndTellsWhatAUserOfThePublishedVersionWouldDownload) {
    ASSERT_EQ(pack({}).exit_code, 0);
    const Tree published = read_tree(out_);
    write_file(build_ / "jars" / "extra.jar", "the 1.1.0 jar");  // a new file: no patch to weigh
    auto r = run_process(kReleaseTool, {"pack", "--build", build_.string(), "--version", "1.1.0", "--base-url", kBase,
                                        "--out", out_.string(), "--dry-run", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TREE(out_, published);
    json plan = json::parse(r.out);
    EXPECT_EQ(plan["dryRun"], true);
    EXPECT_EQ(plan["previous"]["version"], "1.0.0");
    // The contents of 1.0.0 are in the store already, so a user of that version lacks just the new
    // jar.
    EXPECT_EQ(plan["previous"]["storeFiles"], 1);
    // 13 bytes, the length of the text itself. The stored size would differ, but a dry run has not
    // compressed a new file.
    EXPECT_EQ(plan["previous"]["bytes"], std::string("the 1.1.0 jar").size()) << "its size: not compressed yet";
    std::vector<std::string> store_files;
    // Keeps the store entries alone, as wouldWrite also lists files such as the archive. Patches
    // lie under the same prefix, so one planned for this release would make the comparison below
    // fail.
    for (const auto& f : plan["wouldWrite"]) {
        if (f["path"].get<std::string>().starts_with("files/store/")) store_files.push_back(f["path"]);
    }
    EXPECT_EQ(store_files, std::vector<std::string>{"files/store/" + sha256_hex("the 1.1.0 jar") + ".zst"});

    auto text = run_process(kReleaseTool, {"pack", "--build", build_.string(), "--version", "1.1.0", "--base-url",
                                           kBase, "--out", out_.string(), "--dry-run"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("dry run: nothing written"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  files/KestroOrdune-1.1.0-Win64.zip (0.0 MB before compression)"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("a launcher with 1.0.0 installed downloads 1 store files"), std::string::npos) << text.out;
    EXPECT_TREE(out_, published);
}

TEST_F(PackRelease, DryRunCountsAChangedFileAsThePatchALauncherWouldTakeFromItsInstalledContent) {
    std::string program;
    for (int i = 0; i < 40000; ++i) program += fmt::format("{:08x}", i * 2654435761u);
    write_file(build_ / "kestro-windows-x64-gui.exe", program);
    ASSERT_EQ(pack({}).exit_code, 0);
    // One changed byte in 320000, and a '#' cannot have been there before. The content gets a new
    // digest, while a patch from the published program stays tiny.
    program[5000] = '#';
    write_file(build_ / "kestro-windows-x64-gui.exe", program);
    write_file(build_ / "jars" / "ij.jar", "the 1.1.0 jar");  // changed, too small for a patch to pay
    write_file(build_ / "jars" / "extra.jar", "a new jar");
    // One argument list serves both runs, so plan and result differ by --dry-run alone. It is
    // pushed last and popped again, so nothing may be added after it in between.
    std::vector<std::string> args{"pack",       "--build", build_.string(), "--version",   "1.1.0",
                                  "--base-url", kBase,     "--out",         out_.string(), "--json"};
    // Taken after 1.0.0 was published and before the dry run. The real pack further down is
    // expected to change the folder.
    const Tree published = read_tree(out_);
    args.push_back("--dry-run");
    auto planned = run_process(kReleaseTool, args);
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    EXPECT_TREE(out_, published);
    args.pop_back();
    auto packed = run_process(kReleaseTool, args);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;

    std::map<std::string, json> files;
    const json manifest = json::parse(read_file(out_ / "files" / "KestroOrdune-1.1.0.manifest.json"));
    for (const auto& each : manifest["files"]) files[each["path"]] = each;
    const json& changed = files["kestro-windows-x64-gui.exe"];
    ASSERT_TRUE(changed.contains("patches")) << changed.dump();
    const std::uint64_t patch = changed["patches"][0]["size"];
    const std::uint64_t jar = files["jars/ij.jar"]["storedSize"];
    const std::uint64_t extra = files["jars/extra.jar"]["storedSize"];
    // A changed file is weighed as pack weighs it, so its store file is counted
    // compressed; a new one only by its size.
    const json plan = json::parse(planned.out)["previous"];
    // Three downloads: the program as a patch, the changed jar and the new one. A file taken as a
    // patch counts once, not as a patch and a store file.
    EXPECT_EQ(plan["storeFiles"], 3);
    // The patch's size, the changed jar's compressed size and the 9 bytes of "a new jar". That
    // last, uncompressed part is why "exact" is false here. After the real pack it becomes the
    // stored size, and the sum is exact.
    EXPECT_EQ(plan["bytes"], patch + jar + std::string("a new jar").size());
    EXPECT_EQ(plan["exact"], false);
    const json after = json::parse(packed.out)["previous"];
    EXPECT_EQ(after["storeFiles"], 3);
    EXPECT_EQ(after["bytes"], patch + jar + extra);
    EXPECT_EQ(after["exact"], true);
}

TEST_F(PackRelease, PartialFilesOfAnEarlierRunAreNeverServedAndTheNextPackRemovesThem) {
    // What a pack killed by SIGKILL leaves: its partial files in the hidden staging folder.
    write_file(out_ / ".staging" / ".KestroOrdune-1.0.0-Win64.zip.partial-99-1", "half an archive");
    auto served = run_process(kReleaseTool, {"pack", "--build", build_.string(), "--version", "1.0.0", "--base-url",
                                             kBase, "--out", out_.string(), "--json"});
    ASSERT_EQ(served.exit_code, 0) << served.err;
    EXPECT_FALSE(fs::exists(out_ / ".staging"));
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
        // Checks entries at any depth, and since partial files are named with a leading dot, one
        // moved out of the staging folder under its old name would be found too.
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
    json written = json::parse(served.out)["written"];
    // The order protects clients that read the folder during a pack: until the last write they get
    // the earlier answer, and once the new one appears, the files it points to are in place.
    EXPECT_EQ(written.back(), "api/channels/ordune/latest") << "the answer last";
}

TEST_F(PackRelease, NotesAreRenderedIntoTheChangelogPageEscaped) {
    // Uses both list markers, "-" and "*", a paragraph over two lines, and markup in the paragraph
    // and in the list, so escaping is checked in each kind of block the page renders.
    write_file(dir_ / "notes.md",
               "# What's new\n\nFaster start-up.\nSmaller <b>downloads</b>.\n\n- fixed <script>alert(1)</script>\n"
               "* [a link](javascript:alert(1)) & more\n");
    auto r = pack({"--notes", (dir_ / "notes.md").string(), "--summary", "Faster \"start-up\""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string page = read_file(out_ / "changelog" / "1.0.0.html");
    EXPECT_NE(page.find("<p>Faster &quot;start-up&quot;</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("<h2>What&#39;s new</h2>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>Faster start-up.\nSmaller &lt;b&gt;downloads&lt;/b&gt;.</p>"), std::string::npos) << page;
    // Both markers end up in one list. The Markdown link is not turned into an anchor but printed
    // as it was typed, with its ampersand escaped, so its javascript: target is plain text.
    EXPECT_NE(page.find("<ul>\n<li>fixed &lt;script&gt;alert(1)&lt;/script&gt;</li>\n"
                        "<li>[a link](javascript:alert(1)) &amp; more</li>\n</ul>"),
              std::string::npos)
        << page;
    // These two look at the whole page, not just the expected fragments. The escaped form
    // "&lt;script" does not contain "<script", so any match is a real tag.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<a "), std::string::npos);
}

}  // namespace
}  // namespace kestro::test
