// Signed releases end to end: a launcher built with the two test keys against
// answers that kestro-release (or the openssl command) signed, each refusal with
// its text and no archive fetched; a launcher without keys ignores all of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e_fixture.hpp"
#include "signature/base64.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The build passes both paths in as macros. start_launcher() without a path runs the launcher
// built without keys, so a test of signatures has to name this binary.
const fs::path kSignedLauncher = KESTRO_SIGNED_LAUNCHER_BINARY;
const fs::path kKeys = KESTRO_E2E_KEYS_DIR;
// The reason follows this prefix. A refusal that comes during installation has "Installation
// failed: " before it, so expected texts are searched for anywhere in standard error.
const std::string kRefused = "Release signature check failed: ";

class SignedRelease : public LauncherEndToEnd {
protected:
    // The service answers /api/channels/ordune/latest from this file, so a test changes what the
    // launcher is told by rewriting it after publishing.
    fs::path answer_file() const { return release_ / "api" / "channels" / "ordune" / "latest"; }
    fs::path signature_file() const { return release_ / "api" / "channels" / "ordune" / "latest.sig"; }
    // The status is part of the text, so a request answered with anything but 200 does not count
    // as a fetched archive.
    std::string archive_request(const std::string& version) const {
        return "GET /files/KestroOrdune-" + version + "-Win64.zip 200";
    }

    // Signs with the given keys, one --sign-key argument for each. Publishing again into the same
    // folder replaces the answer and raises its sequence: the replay test sees 1 for its first
    // release and 2 for its second.
    void publish_signed(const std::string& version, const std::vector<fs::path>& keys) {
        std::vector<std::string> args{"--base-url", base_url(), "--out", release_.string()};
        for (const auto& key : keys) {
            // A checkout keeps no file modes, and the packer signs only with a key that is its owner's alone.
            fs::path own = root_ / "own-keys" / key.filename();
            // A test may publish several times with one key, and copy_file fails when its target
            // exists, so the first copy is reused. Copies are told apart by file name alone, so
            // two keys in one test need different names.
            if (!fs::exists(own)) {
                fs::create_directories(own.parent_path());
                fs::copy_file(key, own);
                // This replaces the whole mode, so group and other permissions that came along
                // with the copy are dropped.
                fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
            }
            args.insert(args.end(), {"--sign-key", own.string()});
        }
        publish(version, args);
    }

    // Changes the published answer and signs it again with the openssl command,
    // as a publisher with other tools would.
    void resign_with_openssl(const std::function<void(ordered_json&)>& change, const fs::path& key) {
        // The ordered type keeps the keys in their published order, so the change is the sole
        // difference in content.
        ordered_json answer = ordered_json::parse(read_file(answer_file()));
        change(answer);
        // The signature covers the file's exact bytes, line end included, so the file is written
        // before openssl reads it and must not be touched afterwards.
        write_file(answer_file(), answer.dump(2) + "\n");
        fs::path raw = root_ / "signature.bin";
        auto signed_ = run_process("/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in",
                                                        answer_file().string(), "-out", raw.string()});
        // A failed assertion here returns from this helper alone; the calling test goes on.
        ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
        std::string bytes = read_file(raw);
        write_file(
            signature_file(),
            signature::encode_base64({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}) + "\n");
    }

    // The signed launcher with nothing installed: the error panel stays up and its
    // whole text, which goes to standard error, holds `text`.
    void expect_refusal(const std::string& text, const std::string& shot) {
        // Earlier launches in the same test count too: the replay test comes here with two starts
        // behind it, so the number is compared with itself and not with zero.
        std::size_t starts_before = app_starts().size();
        auto launcher = start_launcher({}, kSignedLauncher);
        EXPECT_TRUE(wait_until([&] { return launcher->err().find(text) != std::string::npos; }, 30s))
            << "expected: " << text << "\nstderr:\n"
            << launcher->err();
        expect_window_stays(*launcher, 500ms, shot);
        EXPECT_EQ(app_starts().size(), starts_before) << "nothing starts";
        // Callers must have no instance folder when they call this; the replay test removes its
        // own first.
        EXPECT_FALSE(fs::exists(instance_));
    }
};

TEST_F(SignedRelease, ASignedReleaseInstallsAgainstItsInlineDigest) {
    // The second key alone, as after a rotation; the first is covered by every other case.
    publish_signed("1.0.0", {kKeys / "second.key"});
    write_settings();

    auto launcher = start_launcher({}, kSignedLauncher);
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(instance_version(), "1.0.0");
    EXPECT_TRUE(service_->requested("GET /api/channels/ordune/latest.sig 200")) << service_->request_log();
    EXPECT_FALSE(service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200"))
        << "the signed answer's digest is used, not the one beside the archive";
    // The sequence of the accepted answer is kept in the data folder, and later answers are
    // measured against it.
    EXPECT_EQ(read_file(data_dir_ / "release-sequence"), "1\n");
    EXPECT_EQ(read_settings()["installed_version"], "1.0.0");
}

// The manifest's digest is inside the signed answer, so the files it names carry that trust.
TEST_F(SignedRelease, AnUpdateByManifestTrustsOnlyTheManifestTheSignatureNames) {
    struct Case {
        const char* name;
        bool tamper;  // the published manifest changed after signing
    };
    for (const auto& c : {Case{"as signed", false}, Case{"changed after signing", true}}) {
        SCOPED_TRACE(c.name);
        // The second round would otherwise begin with the first round's 1.1.0 build and its start
        // log.
        fs::remove_all(instance_);
        fs::remove(state_home_ / "kestro-sample-app.log");
        seed_instance("1.0.0");
        write_settings({{"installed_version", "1.0.0"}, {"auto_update", true}});
        // The rounds share one request log, so each needs its own version for the archive check
        // below to speak of that round.
        publish_signed(c.tamper ? "1.2.0" : "1.1.0", {kKeys / "first.key"});
        const std::string version = c.tamper ? "1.2.0" : "1.1.0";
        fs::path manifest = release_ / "files" / ("KestroOrdune-" + version + ".manifest.json");
        if (c.tamper) {
            // A trailing space leaves the JSON valid with the same content, so nothing but the
            // digest can tell that the file changed.
            write_file(manifest, read_file(manifest) + " ");
            // The compressed copy is changed as well, so the test does not depend on which of the
            // two is fetched. concat appends to the file name, giving
            // KestroOrdune-1.2.0.manifest.json.zst.
            fs::path compressed = fs::path(manifest).concat(".zst");
            write_file(compressed, read_file(compressed) + " ");
        }

        auto launcher = start_launcher({}, kSignedLauncher);
        auto launched = expect_launch(*launcher, 60s);
        ASSERT_TRUE(launched);
        EXPECT_EQ(launched->start["version"], version);
        const bool fell_back = launched->ended.err.find("Update by manifest failed (") != std::string::npos;
        EXPECT_EQ(fell_back, c.tamper) << launched->ended.err;
        // With the manifest as signed, the update finishes without the archive. With the changed
        // one, the launcher falls back to the whole archive and still reaches 1.2.0.
        EXPECT_EQ(service_->requested(archive_request(version)), c.tamper) << service_->request_log();
    }
}

TEST_F(SignedRelease, EachBadAnswerIsRefusedWithItsTextBeforeAnyDownload) {
    // A well-formed key that the launcher was not built with, so its signatures are valid but
    // unknown.
    fs::path stranger = root_ / "stranger.key";
    ASSERT_EQ(run_process(kReleaseTool, {"keygen", "--out", stranger.string()}).exit_code, 0);
    const fs::path first = kKeys / "first.key";
    const std::string no_match = kRefused + "the signature does not match the answer: ";
    struct Case {
        const char* name;
        std::function<void()> tamper;
        std::string text;
    };
    // The two answers signed again with openssl carry a matching signature, which shows that
    // expiry and the inline digest are checked beyond it. The missing digest comes to light at
    // installation, hence its longer prefix.
    const Case cases[] = {
        {"one-flipped-byte",
         [&] {
             std::string text = read_file(answer_file());
             // Changing K to k keeps the JSON valid and its length the same, so the signature is
             // what gives it away.
             text[text.find("Kestro Ordune 1.0.0")] = 'k';
             write_file(answer_file(), text);
         },
         no_match + "no signature verifies with a trusted key"},
        {"unknown-key", [&] { publish_signed("1.0.0", {stranger}); },
         no_match + "no signature verifies with a trusted key"},
        {"missing-signature", [&] { fs::remove(signature_file()); },
         kRefused + "no signature: " + service_->url("/api/channels/ordune/latest.sig") +
             " returned HTTP 404 Not Found"},
        {"expired",
         [&] { resign_with_openssl([](ordered_json& a) { a["data"]["expires"] = "2020-01-01T00:00:00Z"; }, first); },
         kRefused + "the answer expired at 2020-01-01T00:00:00Z"},
        {"download-without-inline-digest",
         [&] { resign_with_openssl([](ordered_json& a) { a["data"]["downloads"][0].erase("sha256"); }, first); },
         "Installation failed: " + kRefused + "the signed answer gives no sha256 for " +
             service_->url("/files/KestroOrdune-1.0.0-Win64.zip")},
    };
    write_settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Publishing afresh undoes the previous case's tampering, so it must come before this
        // case's own.
        publish_signed("1.0.0", {first});
        c.tamper();
        // Without this, a sequence recorded in one case could decide the outcome of a later one.
        fs::remove(data_dir_ / "release-sequence");
        expect_refusal(c.text, c.name);
    }
    EXPECT_FALSE(service_->requested(archive_request("1.0.0"))) << service_->request_log();
}

TEST_F(SignedRelease, AnOlderSignedAnswerReplayedAfterANewerOneIsRefused) {
    publish_signed("1.0.0", {kKeys / "first.key"});
    // Both files are kept, since the old signature matches no answer but the old one.
    std::string old_answer = read_file(answer_file()), old_signature = read_file(signature_file());
    publish_signed("1.1.0", {kKeys / "first.key"});
    write_settings();
    auto first_run = start_launcher({}, kSignedLauncher);
    ASSERT_TRUE(expect_launch(*first_run, 60s));
    EXPECT_EQ(read_file(data_dir_ / "release-sequence"), "2\n");

    // The host serves the old, validly signed answer again.
    write_file(answer_file(), old_answer);
    write_file(signature_file(), old_signature);

    // With the newer build installed it simply starts, as when the service is down.
    auto installed = start_launcher({}, kSignedLauncher);
    auto ended = wait_for_exit(*installed, 30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    // The log holds the first run's start as well, so this run's is the second entry.
    auto starts = wait_for_app_starts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["version"], "1.1.0");
    EXPECT_EQ(instance_version(), "1.1.0");

    // Without it the refusal says why, and the old build is not installed either.
    fs::remove_all(instance_);
    expect_refusal(kRefused + "the answer's sequence 1 is older than 2, the highest accepted before", "replay");
    EXPECT_FALSE(service_->requested(archive_request("1.0.0"))) << service_->request_log();
    // The refused answer does not lower the record, so replaying it again would be refused too.
    EXPECT_EQ(read_file(data_dir_ / "release-sequence"), "2\n");
}

TEST_F(SignedRelease, AnArchiveThatDoesNotMatchItsInlineDigestIsNotInstalled) {
    publish_signed("1.0.0", {kKeys / "first.key"});
    std::string published = read_file(published_archive("1.0.0"));
    // The archive grows by four bytes after signing, while the digest in the signed answer stays
    // that of the published one.
    write_file(published_archive("1.0.0"), published + "tail");
    write_settings();

    expect_refusal("Installation failed: checksum mismatch: expected ", "archive-mismatch");
    EXPECT_TRUE(service_->requested(archive_request("1.0.0"))) << "the archive is checked once it is here";
    EXPECT_FALSE(service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200"));
}

TEST_F(SignedRelease, ALauncherWithoutKeysIgnoresSignaturesAndTheirKeys) {
    publish_signed("1.0.0", {kKeys / "first.key"});
    // Reading this file as a signature would fail, so a successful launch shows that it played no
    // part.
    write_file(signature_file(), "not a signature\n");
    write_settings();

    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_FALSE(service_->requested("GET /api/channels/ordune/latest.sig 200"));
    EXPECT_TRUE(service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200"))
        << "the digest beside the archive, as always";
    EXPECT_FALSE(fs::exists(data_dir_ / "release-sequence"));
}

}  // namespace
}  // namespace kestro::test
