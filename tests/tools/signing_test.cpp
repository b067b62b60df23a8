// kestro-release keygen, pack --sign-key, sign and verify, run as the real program:
// its signatures verify with the launcher's own check, and verify names each problem.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "signature/answer_signature.hpp"
#include "signature/expiry.hpp"
#include "support/process_runner.hpp"
#include "support/signing_key.hpp"
#include "support/test_support.hpp"
#include "tool_helpers.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the release tool on a small build in a temporary folder. Each call is a process of its own,
// so keys, sequence numbers and signatures pass from one step to the next through files: keygen
// writes a key, pack or sign publishes an answer with its signature beside it, and verify reads
// both back.
class SignedRelease : public ::testing::Test {
protected:
    void SetUp() override {
        // One content twice: the store holds it once, and a problem with it is reported once.
        write_file(build_ / "kestro-windows-x64-gui.exe", "application build");
        write_file(build_ / "ImageJ-win64.exe", "application build");
        // Kept outside the build folder; it goes into a release when a test passes it with
        // --launcher.
        write_file(launcher_, fake_windows_executable("new launcher executable"));
    }

    ProcessResult tool(std::vector<std::string> args) { return run_process(kReleaseTool, args); }

    // A key made by keygen; its printed public key.
    std::string keygen(const fs::path& file) {
        auto r = tool({"keygen", "--out", file.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Returns an empty string when nothing was printed, so a failed keygen shows up as a
        // failed expectation and not as a read from an empty list.
        return lines_of(r.out).empty() ? "" : lines_of(r.out).front();
    }

    // Each pack writes to the same output folder, so a second call in one test publishes over the
    // first. That is how the sequence can be seen to count up.
    ProcessResult pack(const std::string& version, std::vector<std::string> extra) {
        std::vector<std::string> args{"pack",       "--build",      build_.string(), "--version",  version,
                                      "--base-url", "http://h/rel", "--out",         out_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    // Read from disk on each call, so it shows the latest publication. A test that needs an
    // earlier answer must keep its own copy.
    std::string answer_text() const { return read_file(out_ / "api" / "channels" / "ordune" / "latest"); }
    std::string signature_text() const { return read_file(out_ / "api" / "channels" / "ordune" / "latest.sig"); }

    ProcessResult verify(const std::string& keys) {
        return tool({"verify", "--dir", out_.string(), "--public-key", keys});
    }

    TempDir dir_;
    fs::path build_ = dir_ / "build";
    fs::path out_ = dir_ / "release";
    fs::path launcher_ = dir_ / "new-launcher";
};

TEST_F(SignedRelease, KeygenMakesAPrivateKeyOnceAndPrintsItsPublicKey) {
    fs::path key = dir_ / "release.key";
    std::string printed = keygen(key);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else may do anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The printed form is the build option's, and it is the key in the file.
    auto parsed = signature::parse_public_keys(printed);
    ASSERT_TRUE(parsed) << printed;
    auto der = run_process("/usr/bin/openssl", {"pkey", "-in", key.string(), "-pubout", "-outform", "DER"});
    ASSERT_EQ(der.exit_code, 0) << der.err;
    // An Ed25519 public key in DER is a fixed 12-byte header followed by the 32 bytes of the key,
    // 44 in all. The comparison below therefore starts at offset 12.
    ASSERT_EQ(der.out.size(), 44u);
    // The cast matters where char is signed: a byte such as 0x80 in the string would otherwise be
    // negative and never equal its unsigned counterpart.
    EXPECT_TRUE(std::equal(parsed->front().begin(), parsed->front().end(), der.out.begin() + 12,
                           [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));

    // The content is compared as well as the exit code, since a run could report the error after
    // it had already truncated the file.
    std::string before = read_file(key);
    auto again = tool({"keygen", "--out", key.string()});
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(key), before) << "a key is never overwritten";
}

TEST_F(SignedRelease, PackSignsWithEveryKeyCarriesDigestsAndCountsTheSequenceUp) {
    std::string first = keygen(dir_ / "first.key");
    // A key made by the openssl command serves as well (a rotation's new key, here).
    auto made =
        run_process("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", (dir_ / "second.key").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    auto r = pack("1.0.0",
                  {"--launcher", launcher_.string(), "--launcher-version", "2.2.1", "--sign-key",
                   (dir_ / "first.key").string(), "--sign-key", (dir_ / "second.key").string(), "--expires-days", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).back(), "wrote api/channels/ordune/latest.sig") << "the signature comes last";

    // The signature covers the exact bytes of the answer, so the text is checked as read and
    // parsed separately afterwards.
    const std::string body = answer_text();
    auto lines = lines_of(signature_text());
    ASSERT_EQ(lines.size(), 2u) << "one line per key";
    auto first_key = signature::parse_public_keys(first);
    ASSERT_TRUE(first_key);
    EXPECT_TRUE(signature::verify_answer_signature(body, lines[0], *first_key));
    EXPECT_FALSE(signature::verify_answer_signature(body, lines[1], *first_key)) << "the second line is the other key";

    json data = json::parse(body)["data"];
    EXPECT_EQ(data["sequence"], 1);
    auto expires = signature::parse_utc_time(data["expires"].get<std::string>());
    ASSERT_TRUE(expires) << data["expires"];
    // Two days are 48 hours. The clock is read after pack has finished, so a little less remains;
    // the lower bound of 47 leaves an hour for a slow run.
    auto ahead = *expires - std::chrono::system_clock::now();
    EXPECT_GT(ahead, std::chrono::hours(47));
    EXPECT_LE(ahead, std::chrono::hours(48));
    ASSERT_EQ(data["downloads"].size(), 2u);
    for (const auto& d : data["downloads"]) {
        std::string url = d["url"];
        fs::path file = out_ / "files" / url.substr(url.rfind('/') + 1);
        EXPECT_EQ(d["sha256"], sha256_hex(read_file(file))) << url;
    }

    // Packed with one key and no --expires-days. The answer still gets an expiry, and the
    // signature file is replaced rather than added to: one line where there were two.
    auto next = pack("1.1.0", {"--sign-key", (dir_ / "first.key").string()});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    data = json::parse(answer_text())["data"];
    EXPECT_EQ(data["sequence"], 2) << "one above the answer published before";
    // A UTC time such as 2099-01-01T00:00:00Z is 20 characters long: ten for the date, eight for
    // the time, plus the T and the Z.
    EXPECT_EQ(data["expires"].get<std::string>().size(), 20u);
    EXPECT_EQ(lines_of(signature_text()).size(), 1u);
}

TEST_F(SignedRelease, SignResignsAPublishedReleaseAndVerifyAcceptsIt) {
    std::string key = keygen(dir_ / "release.key");
    // Published unsigned, then signed without repacking: the digests are added.
    ASSERT_EQ(pack("1.0.0", {"--no-sha256"}).exit_code, 0);
    // Kept from before the first signing, to prove at the end that signing left the archive's
    // bytes alone.
    std::string archive = read_file(out_ / "files" / "KestroOrdune-1.0.0-Win64.zip");

    // Signing twice shows that the number moves on with each signature, even though the release
    // itself is unchanged: 1 after the first run, 2 after the second.
    for (int sequence : {1, 2}) {
        SCOPED_TRACE(sequence);
        auto signed_again = tool({"sign", "--dir", out_.string(), "--sign-key", (dir_ / "release.key").string()});
        ASSERT_EQ(signed_again.exit_code, 0) << signed_again.err;
        json data = json::parse(answer_text())["data"];
        EXPECT_EQ(data["sequence"], sequence);
        EXPECT_EQ(data["downloads"][0]["sha256"], sha256_hex(archive));
        auto verified = verify(key);
        EXPECT_EQ(verified.exit_code, 0) << verified.err;
        // Problems are reported on standard error, so an accepted release must leave it empty as
        // well as exit with 0.
        EXPECT_TRUE(verified.err.empty()) << verified.err;
    }
    EXPECT_EQ(read_file(out_ / "files" / "KestroOrdune-1.0.0-Win64.zip"), archive) << "nothing is repacked";
}

TEST_F(SignedRelease, VerifyNamesEachProblemOnALineOfItsOwn) {
    // These keys live in the test process and sign through the helper below, so an answer can be
    // wrong in ways the tool itself would not publish. `stranger` signs properly but is never
    // passed to verify.
    SigningKey key, stranger;
    ASSERT_EQ(pack("1.0.0", {}).exit_code, 0);
    const fs::path answer_file = out_ / "api" / "channels" / "ordune" / "latest";
    const fs::path archive = out_ / "files" / "KestroOrdune-1.0.0-Win64.zip";
    const std::string published = answer_text();
    // Writes the answer with `data` merged in, signed by `signer`, as another publisher would.
    auto publish = [&](const json& data, const SigningKey& signer) {
        json a = json::parse(published);
        // A merge patch replaces arrays whole and removes a member whose new value is null. So
        // `downloads` shrinks to the single entry given, and a null sequence leaves the answer
        // without one.
        a["data"].merge_patch(data);
        // The same string is written and signed. Dumping the JSON a second time with another
        // indent would give different bytes and break the signature.
        std::string body = a.dump(2);
        write_file(answer_file, body);
        write_file(out_ / "api" / "channels" / "ordune" / "latest.sig", signer.sign_base64(body) + "\n");
    };
    // Valid in all but one respect: the release was packed without a signing key, so its download
    // entry has no sha256. The case without an inline digest uses it as it is.
    const json good = {{"sequence", 3},
                       {"expires", "2099-01-01T00:00:00Z"},
                       {"downloads", {json::parse(published)["data"]["downloads"][0]}}};
    json with_digest = good;
    with_digest["downloads"][0]["sha256"] = sha256_hex(read_file(archive));

    // The build's one store file, of the sample text "application build" that both programs hold.
    const fs::path store_file = out_ / "files" / "store" / (sha256_hex("application build") + ".zst");
    const std::string original_store_file = read_file(store_file);
    const std::string kPrefix = "kestro-release: verify: ";
    const std::string url = "http://h/rel/files/KestroOrdune-1.0.0-Win64.zip";
    // One damaged release and the lines verify must print for it, without their common prefix. An
    // empty `problems` means the release is accepted. `drop_store_file` comes last with a default,
    // so rows that don't need it can leave it out.
    struct Run {
        const char* name;
        json data;
        const SigningKey* signer;
        bool drop_signature;
        bool change_archive;
        std::vector<std::string> problems;
        bool drop_store_file = false;
    };
    json expired = with_digest;
    expired["expires"] = "2020-01-01T00:00:00Z";
    // Null makes the merge remove the sequence, which gives this case two problems in one run.
    expired["sequence"] = nullptr;
    const Run runs[] = {
        {"good", with_digest, &key, false, false, {}},
        {"unknown key", with_digest, &stranger, false, false, {"signature: no signature verifies with a trusted key"}},
        {"missing signature",
         with_digest,
         &key,
         true,
         false,
         {"signature: " + (out_ / "api" / "channels" / "ordune" / "latest.sig").string() + " is missing"}},
        {"expired, no sequence",
         expired,
         &key,
         false,
         false,
         {"sequence: missing or not an integer of 1 or more", "expires: the answer expired at 2020-01-01T00:00:00Z"}},
        {"no inline digest", good, &key, false, false, {url + ": no inline sha256 of 64 hexadecimal digits"}},
        {"archive changed after signing",
         with_digest,
         &key,
         false,
         true,
         {url + ": " + archive.string() + " does not match its sha256"}},
        {"store file missing", with_digest, &key, false, false, {store_file.string() + " is missing"}, true},
    };
    const std::string original_archive = read_file(archive);
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        // Each round first undoes the damage of the one before and then does its own. Publishing
        // also rewrites the signature file, so it must come before the step that may delete it.
        write_file(archive, original_archive);
        publish(run.data, *run.signer);
        if (run.drop_signature) fs::remove(out_ / "api" / "channels" / "ordune" / "latest.sig");
        // The archive changes after the answer was signed, so the signature still verifies and
        // just the digest gives the change away.
        if (run.change_archive) write_file(archive, "another archive");
        write_file(store_file, original_store_file);
        if (run.drop_store_file) fs::remove(store_file);

        auto r = verify(key.public_base64());
        // The exit code is 1 however many problems there are; the case with two checks that they
        // aren't counted in it.
        EXPECT_EQ(r.exit_code, run.problems.empty() ? 0 : 1);
        std::vector<std::string> expected;
        for (const auto& p : run.problems) expected.push_back(kPrefix + p);
        // The whole list is compared, so an extra line, a repeated one or a different order fails
        // too.
        EXPECT_EQ(lines_of(r.err), expected);
    }
}

TEST_F(SignedRelease, RefusesKeysItCannotSignWithBeforeWritingAnything) {
    keygen(dir_ / "a.key");
    // A well-formed private key of another kind, so the refusal must come from its algorithm and
    // not from its format.
    auto ec = run_process("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                               "ec_paramgen_curve:prime256v1", "-out", (dir_ / "ec.key").string()});
    ASSERT_EQ(ec.exit_code, 0) << ec.err;
    write_file(dir_ / "text.key", "not a key\n");
    // With owner-only permissions the file gets past the mode check, and its content is what is
    // refused.
    fs::permissions(dir_ / "text.key", fs::perms(0600));
    fs::copy_file(dir_ / "a.key", dir_ / "shared.key");
    // A copy of the valid key whose group may read it. Nothing but the mode differs from the key
    // the other cases use.
    fs::permissions(dir_ / "shared.key", fs::perms(0640));
    const std::string a = (dir_ / "a.key").string();
    // The last two cases use the valid key, so what is refused is the options: three keys where
    // two are allowed, and 0 days, just below the smallest number accepted.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--sign-key", (dir_ / "none.key").string()}, "cannot read key file"},
        {{"--sign-key", (dir_ / "text.key").string()}, "holds no PEM private key"},
        {{"--sign-key", (dir_ / "ec.key").string()}, "holds a key that is not Ed25519"},
        {{"--sign-key", (dir_ / "shared.key").string()}, "can be read or written by others (mode 0640)"},
        {{"--sign-key", a, "--sign-key", a, "--sign-key", a}, "at most two --sign-key"},
        {{"--sign-key", a, "--expires-days", "0"}, "--expires-days needs a number of days from 1 to 3650"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        auto r = pack("1.0.0", args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        // SetUp doesn't create the output folder, so even an empty one would show that pack began
        // to write before it had checked its keys and options.
        EXPECT_FALSE(fs::exists(out_)) << "nothing is published";
    }
}

}  // namespace
}  // namespace kestro::test
