// kestro-release: publishes builds of Kestro Ordune to a folder that any web
// server can host as the release service, and serves such a folder locally.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "options.hpp"
#include "pack.hpp"
#include "serve.hpp"
#include "signing.hpp"
#include "verify.hpp"

namespace {

using kestro::release_tool::KnownOption;
using kestro::release_tool::Options;

// Dispatches the first argument to one of five run_ functions. Each parses the remaining arguments
// against its own option table, turns the strings into what its operation takes, calls that
// operation and maps the outcome to an exit status. Status 2 means the command line was refused, 1
// that the operation failed or threw, and 0 success; serve passes on what serve_release returns.
// Options are parsed before the operation starts, so a mistyped one does no work. A new option
// belongs both in a table and in this text.
constexpr const char* kUsage = R"usage(Usage:
  kestro-release pack --build DIR --version V --base-url URL --out RELEASEDIR
                      [--launcher EXE --launcher-version LV] [--changelog-url URL]
                      [--mirror-base-url URL] [--no-sha256] [--no-top-folder]
                      [--release-date YYYY-MM-DD] [--summary TEXT]
                      [--sign-key KEYFILE [--sign-key KEYFILE]] [--expires-days N]
  kestro-release keygen --out KEYFILE
  kestro-release sign --dir RELEASEDIR --sign-key KEYFILE [--sign-key KEYFILE] [--expires-days N]
  kestro-release verify --dir RELEASEDIR --public-key KEY[;KEY]
  kestro-release serve --dir RELEASEDIR [--port N] [--cert PEM --key PEM] [--port-file FILE]
                       [--rate BYTES_PER_SECOND]

pack writes RELEASEDIR/files/KestroOrdune-V-Win64.zip (the build folder inside one
top-level folder) with its .sha256, the launcher archive "Launcher (Windows .zip)"
when --launcher is given, and the channel answer RELEASEDIR/api/channels/ordune/latest
whose URLs lie below --base-url. Host RELEASEDIR at that URL and set the launcher's
api_base_url to it. --launcher-version alone announces a launcher without an archive.
It also writes the build's manifest, files/KestroOrdune-V.manifest.json, and adds
to files/store/ each file of the build it does not hold yet, compressed with
Zstandard and named by its SHA-256, so that launchers fetch only changed files.

With --sign-key the answer also carries each archive's sha256, a "sequence" one
above the answer published before in RELEASEDIR and an "expires" N days ahead
(default 30), and api/channels/ordune/latest.sig, written last, holds one Ed25519
signature of the answer per key. keygen makes a private key file (mode 0600,
never overwritten) and prints its public key for KESTRO_RELEASE_PUBLIC_KEYS.
sign re-signs a published answer with a new sequence and expiry without
repacking; verify checks the signature, the expiry, every published file
against its inline sha256 and each manifest with its store files, printing a
line per problem and exiting with 1.

serve hosts RELEASEDIR on 127.0.0.1 (port 0, the default, picks a free one), over
HTTPS with --cert and --key, and logs each request; SIGTERM or Ctrl-C stops it.
--rate slows every response body down to that many bytes per second (for demos).
)usage";

// Reports a refused command line and returns the status for it, so a caller can end with `return
// fail(...)`. Failures of the work itself print their own line and return 1.
int fail(const std::string& message) {
    std::cerr << "kestro-release: " << message << "\n";
    return 2;
}

// The whole text has to be a number. For "30d" from_chars reads 30 and stops at the "d", so `end`
// falls short of the end and the value is refused; an empty text or one too large for an int sets
// `ec`. The range matches the one validate checks in pack.cpp.
[[nodiscard]] std::expected<int, std::string> expires_days_of(const Options& options) {
    auto text = options.value("expires-days");
    if (!text) return kestro::release_tool::kDefaultExpiresDays;
    int days = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), days);
    if (ec != std::errc() || end != text->data() + text->size() || days < 1 || days > 3650) {
        return std::unexpected(fmt::format("--expires-days needs a number of days from 1 to 3650, not \"{}\"", *text));
    }
    return days;
}

// Keeps the order of the command line. Without --sign-key the list is empty, which pack_release
// takes as a request for an unsigned answer.
std::vector<std::filesystem::path> key_files_of(const Options& options) {
    auto values = options.values("sign-key");
    return {values.begin(), values.end()};
}

// Translates the options into PackOptions and leaves the checks on their content, such as the form
// of the version, to pack_release. Those failures therefore end with status 1, not 2.
int run_pack(const std::vector<std::string>& args) {
    // An entry reads name, takes a value, may repeat. The two "no-" entries are bare flags, and
    // sign-key is the one that may be given more than once.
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
                                         {"no-sha256", false},
                                         {"no-top-folder", false},
                                         {"sign-key", true, true},
                                         {"expires-days"}});
    if (!options) return fail(options.error());
    kestro::release_tool::PackOptions pack;
    // Pairs each field with its option, so a missing one is reported by name. The text fields and
    // the folder fields have different types and cannot share one braced list, hence the two
    // loops. The first missing option ends the run.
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
    // These stay empty when the option is absent, and pack_release then leaves the item out or
    // picks a default, such as today's date for release_date.
    pack.launcher_version = options->value("launcher-version");
    pack.changelog_url = options->value("changelog-url");
    pack.mirror_base_url = options->value("mirror-base-url");
    pack.release_date = options->value("release-date");
    pack.summary = options->value("summary");
    // The options switch a feature off while the fields say it is on, hence the negation: without
    // them, both the digest files and the top folder are made.
    pack.sha256 = !options->flag("no-sha256");
    pack.top_folder = !options->flag("no-top-folder");
    pack.sign_keys = key_files_of(*options);
    // Checked even when no key is given, so a bad number is refused in an unsigned pack too.
    auto days = expires_days_of(*options);
    if (!days) return fail(days.error());
    pack.expires_days = *days;

    auto written = kestro::release_tool::pack_release(pack);
    if (!written) {
        std::cerr << "kestro-release: pack failed: " << written.error() << "\n";
        return 1;
    }
    // Paths are relative to the release folder, in the order in which the files were written.
    for (const auto& rel : *written) std::cout << "wrote " << rel << "\n";
    return 0;
}

int run_keygen(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"out"}});
    if (!options) return fail(options.error());
    auto out = options->required("out");
    if (!out) return fail(out.error());
    auto public_key = kestro::release_tool::generate_key(*out);
    if (!public_key) {
        std::cerr << "kestro-release: keygen failed: " << public_key.error() << "\n";
        return 1;
    }
    // The public key is the whole of standard output, so a script can capture it; errors go to the
    // error stream.
    std::cout << *public_key << "\n";
    return 0;
}

int run_sign(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"sign-key", true, true}, {"expires-days"}});
    if (!options) return fail(options.error());
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    auto days = expires_days_of(*options);
    if (!days) return fail(days.error());
    // Unlike pack, this takes no build: it works on the release folder named by --dir and prints
    // what it wrote there.
    auto written = kestro::release_tool::sign_release(*dir, key_files_of(*options), *days);
    if (!written) {
        std::cerr << "kestro-release: sign failed: " << written.error() << "\n";
        return 1;
    }
    for (const auto& rel : *written) std::cout << "wrote " << rel << "\n";
    return 0;
}

int run_verify(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"public-key"}});
    if (!options) return fail(options.error());
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    auto keys = options->required("public-key");
    if (!keys) return fail(keys.error());
    // The report holds both lists, so the checks that passed are printed even when others failed.
    // A single problem is enough for status 1.
    auto report = kestro::release_tool::verify_release(*dir, *keys);
    for (const auto& line : report.passed) std::cout << "ok: " << line << "\n";
    for (const auto& line : report.problems) std::cerr << "kestro-release: verify: " << line << "\n";
    return report.problems.empty() ? 0 : 1;
}

int run_serve(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"port"}, {"cert"}, {"key"}, {"port-file"}, {"rate"}});
    if (!options) return fail(options.error());
    kestro::release_tool::ServeOptions serve;
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    serve.dir = *dir;
    if (auto port = options->value("port")) {
        // from_chars writes straight into serve.port, which keeps its default when the option is
        // absent. As with --expires-days, trailing characters are refused: "8080x" stops at the
        // "x". Port 0 is accepted, since it asks for a free port.
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), serve.port);
        if (ec != std::errc() || end != port->data() + port->size() || serve.port < 0 || serve.port > 65535) {
            return fail(fmt::format("--port needs a number from 0 to 65535, not \"{}\"", *port));
        }
    }
    if (auto v = options->value("cert")) serve.cert = *v;
    if (auto v = options->value("key")) serve.key = *v;
    if (auto v = options->value("port-file")) serve.port_file = *v;
    // Zero is refused along with text that is not a number; to serve without choosing a rate,
    // leave the option out.
    if (auto rate = options->value("rate")) {
        auto [end, ec] = std::from_chars(rate->data(), rate->data() + rate->size(), serve.rate);
        if (ec != std::errc() || end != rate->data() + rate->size() || serve.rate == 0) {
            return fail(fmt::format("--rate needs a number of bytes per second above 0, not \"{}\"", *rate));
        }
    }
    return kestro::release_tool::serve_release(serve);
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name. std::min covers an argc of 0, where argv + 1 would lie beyond argv +
    // argc; the range is then empty.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // Help is recognised as the first word alone: `pack --help` goes to Options::parse, which
    // refuses it as unknown. A call without arguments prints the same text but returns 2, so a
    // script notices.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    std::string verb = args[0];
    args.erase(args.begin());
    // Expected failures come back as values. This catches what the libraries throw, such as a
    // filesystem or allocation error, and turns it into a message and status 1.
    try {
        if (verb == "pack") return run_pack(args);
        if (verb == "serve") return run_serve(args);
        if (verb == "keygen") return run_keygen(args);
        if (verb == "sign") return run_sign(args);
        if (verb == "verify") return run_verify(args);
    } catch (const std::exception& e) {
        std::cerr << "kestro-release: " << e.what() << "\n";
        return 1;
    }
    // The usage comes first, so the error is the last thing on the screen.
    std::cerr << kUsage;
    return fail(fmt::format("unknown command \"{}\"", verb));
}
