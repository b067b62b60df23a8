// kestro-release: publishes builds of Kestro Ordune to a folder that any web
// server can host as the release service, and serves such a folder locally.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "input_checks.hpp"
#include "options.hpp"
#include "pack.hpp"
#include "promote.hpp"
#include "prune.hpp"
#include "serve.hpp"
#include "signing.hpp"
#include "status.hpp"
#include "verify.hpp"

namespace {

using kestro::release_tool::KnownOption;
using kestro::release_tool::Options;
using ojson = nlohmann::ordered_json;
namespace tool = kestro::release_tool;

// Turns a command line into one call of the release tool and its result into text, JSON and an
// exit code. main looks the first argument up in kCommandHelp and passes the rest to the run_
// function of that command, which parses its options, checks their values, fills an options struct
// where the command has one, and calls the tool. Mistakes in the command line go through fail and
// exit with 2; failures of the work itself go through failed and exit with 1. Nothing is kept
// between calls, as each process runs one command.
constexpr const char* kUsage =
    R"usage(Usage: kestro-release COMMAND [OPTIONS]   (kestro-release COMMAND --help for one command)

  pack      publish a build folder as the latest release
  promote   point the channel at a version published before (rollback, wider rollout)
  status    what the folder publishes: version, sequence, expiry, rollout, versions
  verify    check a release folder the way launchers will
  sign      sign the published answer again with a new sequence and expiry
  prune     remove the files of versions no longer needed
  keygen    make a release key; public-key prints the public key of one
  serve     host a release folder on 127.0.0.1

kestro-release --version prints the tool's version.
)usage";

// Serves as the list of known commands too: main refuses a verb without an entry here. A new
// command needs an entry and its own branch in main, because a verb that matches no branch there
// is run as serve.
const std::map<std::string, std::string> kCommandHelp = {
    {"pack", R"help(Usage: kestro-release pack --build DIR --version V --base-url URL --out RELEASEDIR
            [--launcher EXE --launcher-version LV] [--changelog-url URL]
            [--mirror-base-url URL] [--no-sha256] [--no-top-folder]
            [--release-date YYYY-MM-DD] [--summary TEXT] [--notes FILE]
            [--sign-key KEYFILE [--sign-key KEYFILE]] [--expires-days N]
            [--rollout PERCENT] [--patch-releases N] [--force] [--unsigned]
            [--dry-run] [--json]

Writes RELEASEDIR/files/KestroOrdune-V-Win64.zip (the build inside one top folder,
or as it lies with --no-top-folder) with its .sha256, the build's manifest
files/KestroOrdune-V.manifest.json and the store files (files/store/) it adds, the
launcher archive "Launcher (Windows .zip)" with --launcher, a changelog page (the
summary and the notes of --notes, Markdown or plain text, escaped) unless
--changelog-url is given, and last the channel answer api/channels/ordune/latest,
its URLs below --base-url. --launcher-version alone announces a launcher without
an archive. A build that holds one folder alone (beside __MACOSX or .DS_Store) is
published as that folder's content, as launchers install it.

Refused before anything is written: a build without kestro-windows-x64-gui.exe or
ImageJ-win64.exe, names that differ only in letter case, a version already
published with other content, or a launcher version with another executable
(unless --force), an unsigned pack into a folder
published signed (unless --unsigned, which removes the old signature), a base URL
that is not absolute http(s), a launcher version that is not three numbers, a
--launcher that is not a Windows x86-64 executable (--allow-foreign-launcher for
test services on another platform), an impossible date.

--sign-key adds each archive's sha256, a "sequence" one above the answer published
before and an "expires" N days ahead (default 30), and writes latest.sig last.
--rollout PERCENT offers the release only to that share of installations that
have a build (launchers that do not know it offer it to all); promote widens it.
--patch-releases N makes, for each changed file, a patch from each content it had
in the N latest releases of the folder (the published one first, then the others
newest first; default 3, 1 only the published one, 0 none), where the patch is at
most half of the file's store file; launchers one to N releases behind then fetch
patches.
--dry-run prints what would be written, the sizes (of files not compressed yet,
the size before compression), and what a user of the version published now
would download by manifest, and writes nothing.
)help"},
    {"promote", R"help(Usage: kestro-release promote VERSION --dir RELEASEDIR [--sign-key KEYFILE ...]
            [--expires-days N] [--rollout PERCENT] [--unsigned] [--json]

Points the channel answer at VERSION, published before in RELEASEDIR by pack,
without its build folder: a rollback, the withdrawal of a bad release, or the
same version with a wider --rollout (without it the share is the one VERSION was
packed with). A folder published signed needs --sign-key (the sequence counts on,
so launchers accept the older version) or --unsigned.
)help"},
    {"status", R"help(Usage: kestro-release status --dir RELEASEDIR [--json]

Prints the published version, whether it is signed, its sequence and expiry, its
rollout share, and every version the folder holds.
)help"},
    {"verify", R"help(Usage: kestro-release verify --dir RELEASEDIR [--public-key KEY[;KEY]] [--warn-days N] [--json]

Checks what launchers would: with --public-key the signature, the sequence and the
expiry (warning when it expires within N days, default 7); every published
archive against its inline sha256 or its .sha256 file, and each manifest against
its manifestSha256 with every store file it names. Prints each problem once and a
summary line; exits with 1 when there is a problem.
)help"},
    {"sign", R"help(Usage: kestro-release sign --dir RELEASEDIR --sign-key KEYFILE [--sign-key KEYFILE]
            [--expires-days N] [--json]

Signs the published answer again with a new sequence and expiry without
repacking, adding the sha256 of any download whose file lies in files/.
)help"},
    {"prune", R"help(Usage: kestro-release prune --dir RELEASEDIR --keep N [--dry-run] [--json]

Keeps the N most recently published versions and the one the channel names, and
removes the archives, digests, manifests, changelog pages, launcher archives and
store files that none of them needs.
)help"},
    {"keygen", R"help(Usage: kestro-release keygen --out KEYFILE

Makes an Ed25519 private key file (mode 0600, never overwritten) and prints its
public key for KESTRO_RELEASE_PUBLIC_KEYS.
)help"},
    {"public-key", R"help(Usage: kestro-release public-key --sign-key KEYFILE

Prints the public key of a private key file, for KESTRO_RELEASE_PUBLIC_KEYS.
)help"},
    {"serve", R"help(Usage: kestro-release serve --dir RELEASEDIR [--port N] [--cert PEM --key PEM]
            [--port-file FILE] [--rate BYTES_PER_SECOND]

Hosts RELEASEDIR on 127.0.0.1 (port 0, the default, picks a free one), over HTTPS
with --cert and --key, and logs each request; hidden paths (the staging folder of
a running pack) are never served. SIGTERM or Ctrl-C stops it. --rate slows every
response body down to that many bytes per second (for demos).
)help"},
};

// For a command line that cannot be used, found before the command starts its work. Exit code 2
// lets scripts tell this from a failure of the work.
int fail(const std::string& message) {
    std::cerr << "kestro-release: " << message << "\n";
    return 2;
}

// For a command that was called properly but could not do its work; the message names the command,
// and the exit code is 1.
int failed(const std::string& command, const std::string& message) {
    std::cerr << "kestro-release: " << command << " failed: " << message << "\n";
    return 1;
}

// The ordered JSON type keeps keys in the order they were added, so the output reads the same from
// run to run.
void print_json(const ojson& value) { std::cout << value.dump(2) << "\n"; }

// Gives the default when the option is absent. from_chars stops at the first character that is no
// digit, so the end must be compared too: "30d" would otherwise count as 30. 0 and 3651 are
// refused as out of range.
[[nodiscard]] std::expected<int, std::string> expires_days_of(const Options& options) {
    auto text = options.value("expires-days");
    if (!text) return tool::kDefaultExpiresDays;
    int days = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), days);
    if (ec != std::errc() || end != text->data() + text->size() || days < 1 || days > 3650) {
        return std::unexpected(fmt::format("--expires-days needs a number of days from 1 to 3650, not \"{}\"", *text));
    }
    return days;
}

// Keeps three results apart: an error for a bad value, an empty optional when the option was not
// given, and the share itself. Callers pass the empty one on, so the tool can tell "not given"
// from an explicit 100.
[[nodiscard]] std::expected<std::optional<int>, std::string> rollout_of(const Options& options) {
    auto text = options.value("rollout");
    if (!text) return std::nullopt;
    auto share = tool::parse_rollout(*text);
    if (!share) return std::unexpected(share.error());
    return *share;
}

// Keeps the order of the command line; the list is empty when no key was given, which run_pack and
// run_promote test for.
std::vector<std::filesystem::path> key_files_of(const Options& options) {
    auto values = options.values("sign-key");
    return {values.begin(), values.end()};
}

void print_written(const std::vector<std::string>& written, bool json) {
    if (json) {
        print_json(ojson{{"written", written}});
        return;
    }
    for (const auto& rel : written) std::cout << "wrote " << rel << "\n";
}

// Decimal megabytes with one digit: 1234567 bytes give "1.2 MB", and 40000 bytes give "0.0 MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// Prints one JSON object or lines of text. The object has "wouldWrite" after a dry run and
// "written" after a real one, never both, and optional keys are left out rather than set to null,
// so readers must test for them.
void print_pack(const tool::PackOptions& pack, const tool::PackOutcome& outcome, bool json) {
    if (json) {
        ojson out{{"version", pack.version},
                  {"dryRun", pack.dry_run},
                  {"buildFiles", outcome.build_files},
                  {"buildBytes", outcome.build_bytes}};
        if (!outcome.lifted.empty()) out["liftedFolder"] = outcome.lifted;
        if (pack.dry_run) {
            ojson planned = ojson::array();
            for (const auto& f : outcome.planned) {
                planned.push_back({{"path", f.rel}, {"bytes", f.size}, {"exact", f.exact}});
            }
            out["wouldWrite"] = planned;
        } else {
            out["written"] = outcome.written;
        }
        // Without a version published before there is nothing to compare with, and the whole key
        // is left out.
        if (outcome.previous_version) {
            out["previous"] = {{"version", *outcome.previous_version},
                               {"storeFiles", outcome.previous_fetches},
                               {"bytes", outcome.previous_bytes},
                               {"exact", outcome.previous_exact}};
        }
        print_json(out);
        return;
    }
    if (!outcome.lifted.empty()) {
        std::cout << fmt::format("the build's lone folder {} is published as the installed tree\n", outcome.lifted);
    }
    if (!pack.dry_run) {
        print_written(outcome.written, false);
    } else {
        std::cout << fmt::format("dry run: nothing written. pack would write ({} files, {} in the build):\n",
                                 outcome.build_files, megabytes(outcome.build_bytes));
        for (const auto& f : outcome.planned) {
            // A size of 0 that is not exact stands for an unknown size, so only the name is
            // printed. An exact 0 still appears as "0.0 MB".
            if (f.size == 0 && !f.exact) {
                std::cout << "  " << f.rel << "\n";
            } else {
                std::cout << fmt::format("  {} ({}{})\n", f.rel, megabytes(f.size),
                                         f.exact ? "" : " before compression");
            }
        }
    }
    if (outcome.previous_version) {
        std::cout << fmt::format("a launcher with {} installed downloads {} store files, {}{}, by manifest\n",
                                 *outcome.previous_version, outcome.previous_fetches, megabytes(outcome.previous_bytes),
                                 outcome.previous_exact ? "" : " (new ones counted before compression)");
    }
}

// Every value is checked before pack_release is called, so a mistake in an option ends with exit
// code 2 and the release folder untouched. Checks that need the build or the folder are left to
// pack_release, whose failures exit with 1.
int run_pack(const std::vector<std::string>& args) {
    // The names marked false are the ones read with flag() below; sign-key, with a second true, is
    // read as a list through key_files_of. An option added here must be read the same way.
    auto options = Options::parse(args, {{"build"},
                                         {"version"},
                                         {"base-url"},
                                         {"out"},
                                         {"launcher"},
                                         {"launcher-version"},
                                         {"changelog-url"},
                                         {"mirror-base-url"},
                                         {"release-date"},
                                         {"summary"},
                                         {"notes"},
                                         {"rollout"},
                                         {"patch-releases"},
                                         {"no-sha256", false},
                                         {"no-top-folder", false},
                                         {"force", false},
                                         {"unsigned", false},
                                         {"allow-foreign-launcher", false},
                                         {"dry-run", false},
                                         {"json", false},
                                         {"sign-key", true, true},
                                         {"expires-days"}});
    if (!options) return fail(options.error());
    tool::PackOptions pack;
    // Pairs each required field with its option name, and the first one missing ends the command.
    // The list takes its type from the first pair, so a field of another type cannot join it and
    // needs a loop of its own.
    for (auto [field, name] : {std::pair{&pack.version, "version"}, {&pack.base_url, "base-url"}}) {
        auto v = options->required(name);
        if (!v) return fail(v.error());
        *field = *v;
    }
    for (auto [field, name] : {std::pair{&pack.build_dir, "build"}, {&pack.out_dir, "out"}}) {
        auto v = options->required(name);
        if (!v) return fail(v.error());
        *field = *v;
    }
    if (auto v = options->value("launcher")) pack.launcher = *v;
    if (auto v = options->value("notes")) pack.notes_file = *v;
    // These stay optional, so pack_release can tell an option that was left out from one given
    // with an empty text.
    pack.launcher_version = options->value("launcher-version");
    pack.changelog_url = options->value("changelog-url");
    pack.mirror_base_url = options->value("mirror-base-url");
    pack.release_date = options->value("release-date");
    pack.summary = options->value("summary");
    // Both options switch something off, so they are negated: digests and the top folder are on
    // unless the publisher says otherwise.
    pack.sha256 = !options->flag("no-sha256");
    pack.top_folder = !options->flag("no-top-folder");
    pack.force = options->flag("force");
    pack.allow_unsigned = options->flag("unsigned");
    pack.allow_foreign_launcher = options->flag("allow-foreign-launcher");
    pack.dry_run = options->flag("dry-run");
    pack.sign_keys = key_files_of(*options);
    // One asks for an unsigned release and the other for a signed one; refusing the pair avoids
    // having to choose between them.
    if (pack.allow_unsigned && !pack.sign_keys.empty()) return fail("--unsigned and --sign-key exclude each other");
    auto days = expires_days_of(*options);
    if (!days) return fail(days.error());
    pack.expires_days = *days;
    auto rollout = rollout_of(*options);
    if (!rollout) return fail(rollout.error());
    pack.rollout = *rollout;

    if (auto text = options->value("patch-releases")) {
        // Read as an unsigned number, for which from_chars takes no minus sign, so "-1" is refused
        // instead of wrapping to a huge count. 0 is allowed. Without the option the field keeps
        // the default of PackOptions.
        std::size_t releases = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), releases);
        if (ec != std::errc() || end != text->data() + text->size() || releases > tool::kMaxPatchReleases) {
            return fail(fmt::format("--patch-releases needs a number of releases from 0 to {}, not \"{}\"",
                                    tool::kMaxPatchReleases, *text));
        }
        pack.patch_releases = releases;
    }

    auto outcome = tool::pack_release(pack);
    if (!outcome) return failed("pack", outcome.error());
    print_pack(pack, *outcome, options->flag("json"));
    return 0;
}

// Only the public key goes to standard output, on a line of its own, so a script can capture it;
// messages go to standard error.
int run_keygen(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"out"}});
    if (!options) return fail(options.error());
    auto out = options->required("out");
    if (!out) return fail(out.error());
    auto public_key = tool::generate_key(*out);
    if (!public_key) return failed("keygen", public_key.error());
    std::cout << *public_key << "\n";
    return 0;
}

// Derives the public key from the private key file and prints it in the same form as run_keygen.
// The option is declared without repetition here, as one key is printed per call.
int run_public_key(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"sign-key"}});
    if (!options) return fail(options.error());
    auto file = options->required("sign-key");
    if (!file) return fail(file.error());
    auto key = tool::load_key(*file);
    if (!key) return failed("public-key", key.error());
    std::cout << key->public_base64() << "\n";
    return 0;
}

// Unlike --dir, --sign-key is not demanded here: without it sign_release receives an empty list.
// The files it reports as written are printed in the same form as for promote.
int run_sign(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"sign-key", true, true}, {"expires-days"}, {"json", false}});
    if (!options) return fail(options.error());
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    auto days = expires_days_of(*options);
    if (!days) return fail(days.error());
    auto written = tool::sign_release(*dir, key_files_of(*options), *days);
    if (!written) return failed("sign", written.error());
    print_written(*written, options->flag("json"));
    return 0;
}

// verify_release returns a report rather than a failure, so problems of the folder are printed as
// results. Without --public-key it receives an empty optional.
int run_verify(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"public-key"}, {"warn-days"}, {"json", false}});
    if (!options) return fail(options.error());
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    int warn_days = 7;
    if (auto text = options->value("warn-days")) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), warn_days);
        if (ec != std::errc() || end != text->data() + text->size() || warn_days < 0 || warn_days > 3650) {
            return fail(fmt::format("--warn-days needs a number of days from 0 to 3650, not \"{}\"", *text));
        }
    }
    auto report = tool::verify_release(*dir, options->value("public-key"), warn_days);
    if (options->flag("json")) {
        print_json(ojson{{"ok", report.problems.empty()},
                         {"passed", report.passed},
                         {"warnings", report.warnings},
                         {"problems", report.problems}});
    } else {
        // Passed checks and the summary go to standard output, warnings and problems to standard
        // error, so the latter stay visible when the output is redirected.
        for (const auto& line : report.passed) std::cout << "ok: " << line << "\n";
        for (const auto& line : report.warnings) std::cerr << "kestro-release: verify: warning: " << line << "\n";
        for (const auto& line : report.problems) std::cerr << "kestro-release: verify: " << line << "\n";
        std::cout << fmt::format("verify: {} checks passed, {} problems, {} warnings\n", report.passed.size(),
                                 report.problems.size(), report.warnings.size());
    }
    // The same for text and JSON. Warnings alone, such as an expiry that is near, leave the exit
    // code at 0.
    return report.problems.empty() ? 0 : 1;
}

// Reads the state once and only then chooses the form, so text and JSON are made from the same
// data.
int run_status(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"json", false}});
    if (!options) return fail(options.error());
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    auto status = tool::release_status(*dir);
    if (!status) return failed("status", status.error());
    if (options->flag("json")) {
        print_json(tool::status_json(*status));
    } else {
        std::cout << tool::status_text(*status);
    }
    return 0;
}

// Takes its arguments by value because it removes the version from the front before the options
// are parsed. The version must therefore come first: "promote --dir D 1.2.0" is refused.
int run_promote(std::vector<std::string> args) {
    if (args.empty() || args[0].starts_with("--")) return fail("promote needs the VERSION to publish first");
    std::string version = args[0];
    args.erase(args.begin());
    auto options = Options::parse(
        args, {{"dir"}, {"sign-key", true, true}, {"expires-days"}, {"rollout"}, {"unsigned", false}, {"json", false}});
    if (!options) return fail(options.error());
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    auto days = expires_days_of(*options);
    if (!days) return fail(days.error());
    auto rollout = rollout_of(*options);
    if (!rollout) return fail(rollout.error());
    // Filled by position, so the values must follow the order of the members of PromoteOptions; a
    // member inserted there shifts the ones after it.
    tool::PromoteOptions promote{*dir, version, key_files_of(*options), *days, *rollout, options->flag("unsigned")};
    if (promote.allow_unsigned && !promote.sign_keys.empty()) {
        return fail("--unsigned and --sign-key exclude each other");
    }
    auto written = tool::promote_release(promote);
    if (!written) return failed("promote", written.error());
    print_written(*written, options->flag("json"));
    return 0;
}

// At least one version must be kept, so "--keep 0" is refused rather than taken as a request to
// empty the folder.
int run_prune(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"keep"}, {"dry-run", false}, {"json", false}});
    if (!options) return fail(options.error());
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    auto keep_text = options->required("keep");
    if (!keep_text) return fail(keep_text.error());
    int keep = 0;
    auto [end, ec] = std::from_chars(keep_text->data(), keep_text->data() + keep_text->size(), keep);
    if (ec != std::errc() || end != keep_text->data() + keep_text->size() || keep < 1) {
        return fail(fmt::format("--keep needs a number of versions of 1 or more, not \"{}\"", *keep_text));
    }
    // The cast cannot wrap, since values below 1 were refused above.
    auto removed = tool::prune_release(*dir, static_cast<std::size_t>(keep), options->flag("dry-run"));
    if (!removed) return failed("prune", removed.error());
    if (options->flag("json")) {
        print_json(ojson{{"dryRun", options->flag("dry-run")}, {"removed", *removed}});
    } else {
        // A dry run returns the same kind of list, so the wording is what tells the reader whether
        // anything is gone.
        const char* verb = options->flag("dry-run") ? "would remove " : "removed ";
        for (const auto& rel : *removed) std::cout << verb << rel << "\n";
    }
    return 0;
}

int run_serve(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"port"}, {"cert"}, {"key"}, {"port-file"}, {"rate"}});
    if (!options) return fail(options.error());
    tool::ServeOptions serve;
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    serve.dir = *dir;
    if (auto port = options->value("port")) {
        // Parses straight into the field, which keeps its default without the option. 0 is
        // accepted and asks for a free port; 65535 is the highest port there is.
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), serve.port);
        if (ec != std::errc() || end != port->data() + port->size() || serve.port < 0 || serve.port > 65535) {
            return fail(fmt::format("--port needs a number from 0 to 65535, not \"{}\"", *port));
        }
    }
    if (auto v = options->value("cert")) serve.cert = *v;
    if (auto v = options->value("key")) serve.key = *v;
    if (auto v = options->value("port-file")) serve.port_file = *v;
    if (auto rate = options->value("rate")) {
        auto [end, ec] = std::from_chars(rate->data(), rate->data() + rate->size(), serve.rate);
        // 0 would mean a body that is never sent, so leaving the option out is the way to ask for
        // no limit.
        if (ec != std::errc() || end != rate->data() + rate->size() || serve.rate == 0) {
            return fail(fmt::format("--rate needs a number of bytes per second above 0, not \"{}\"", *rate));
        }
    }
    // The server's result becomes the exit code of the process directly, without passing through
    // failed.
    return tool::serve_release(serve);
}

}  // namespace

// Options of the tool itself are handled first, then the verb is checked, then a request for its
// help, and only then does a command run. Usage that was asked for goes to standard output with 0;
// usage shown because of a mistake goes to standard error with 2.
int main(int argc, char** argv) {
    // Skips the program name. With argc 3 this leaves two arguments; with argc 0 the range is
    // empty instead of starting beyond its end.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (args[0] == "--version") {
        std::cout << "kestro-release " << KESTRO_RELEASE_TOOL_VERSION << "\n";
        return 0;
    }
    std::string verb = args[0];
    args.erase(args.begin());
    auto help = kCommandHelp.find(verb);
    if (help == kCommandHelp.end()) {
        std::cerr << kUsage;
        return fail(fmt::format("unknown command \"{}\"; the commands are listed above", verb));
    }
    // Tested before any option is parsed, so "pack --help" works without the required options,
    // wherever the word stands.
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
        std::cout << help->second;
        return 0;
    }
    // The tool reports expected failures as values; this catches what libraries throw, such as
    // file system or JSON errors, and ends with a message and 1 instead of an abort.
    try {
        if (verb == "pack") return run_pack(args);
        if (verb == "promote") return run_promote(args);
        if (verb == "status") return run_status(args);
        if (verb == "verify") return run_verify(args);
        if (verb == "sign") return run_sign(args);
        if (verb == "prune") return run_prune(args);
        if (verb == "keygen") return run_keygen(args);
        if (verb == "public-key") return run_public_key(args);
        // Only serve is left, as unknown verbs were turned away above.
        return run_serve(args);
    } catch (const std::exception& e) {
        std::cerr << "kestro-release: " << e.what() << "\n";
        return 1;
    }
}
