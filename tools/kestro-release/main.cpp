// kestro-release: publishes builds of Kestro Ordune to a folder that any web
// server can host as the release service, and serves such a folder locally.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "options.hpp"
#include "pack.hpp"
#include "serve.hpp"

namespace {

using kestro::release_tool::KnownOption;
using kestro::release_tool::Options;

constexpr const char* kUsage = R"usage(Usage:
  kestro-release pack --build DIR --version V --base-url URL --out RELEASEDIR
                      [--launcher EXE --launcher-version LV] [--changelog-url URL]
                      [--mirror-base-url URL] [--no-sha256] [--no-top-folder]
                      [--release-date YYYY-MM-DD] [--summary TEXT]
  kestro-release serve --dir RELEASEDIR [--port N] [--cert PEM --key PEM] [--port-file FILE]
                       [--rate BYTES_PER_SECOND]

pack writes RELEASEDIR/files/KestroOrdune-V-Win64.zip (the build folder inside one
top-level folder) with its .sha256, the launcher archive "Launcher (Windows .zip)"
when --launcher is given, and the channel answer RELEASEDIR/api/channels/ordune/latest
whose URLs lie below --base-url. Host RELEASEDIR at that URL and set the launcher's
api_base_url to it. --launcher-version alone announces a launcher without an archive.

serve hosts RELEASEDIR on 127.0.0.1 (port 0, the default, picks a free one), over
HTTPS with --cert and --key, and logs each request; SIGTERM or Ctrl-C stops it.
--rate slows every response body down to that many bytes per second (for demos).
)usage";

int fail(const std::string& message) {
    std::cerr << "kestro-release: " << message << "\n";
    return 2;
}

int run_pack(const std::vector<std::string>& args) {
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
                                         {"no-top-folder", false}});
    if (!options) return fail(options.error());
    kestro::release_tool::PackOptions pack;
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
    pack.launcher_version = options->value("launcher-version");
    pack.changelog_url = options->value("changelog-url");
    pack.mirror_base_url = options->value("mirror-base-url");
    pack.release_date = options->value("release-date");
    pack.summary = options->value("summary");
    pack.sha256 = !options->flag("no-sha256");
    pack.top_folder = !options->flag("no-top-folder");

    auto written = kestro::release_tool::pack_release(pack);
    if (!written) {
        std::cerr << "kestro-release: pack failed: " << written.error() << "\n";
        return 1;
    }
    for (const auto& rel : *written) std::cout << "wrote " << rel << "\n";
    return 0;
}

int run_serve(const std::vector<std::string>& args) {
    auto options = Options::parse(args, {{"dir"}, {"port"}, {"cert"}, {"key"}, {"port-file"}, {"rate"}});
    if (!options) return fail(options.error());
    kestro::release_tool::ServeOptions serve;
    auto dir = options->required("dir");
    if (!dir) return fail(dir.error());
    serve.dir = *dir;
    if (auto port = options->value("port")) {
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
        if (ec != std::errc() || end != rate->data() + rate->size() || serve.rate == 0) {
            return fail(fmt::format("--rate needs a number of bytes per second above 0, not \"{}\"", *rate));
        }
    }
    return kestro::release_tool::serve_release(serve);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    std::string verb = args[0];
    args.erase(args.begin());
    try {
        if (verb == "pack") return run_pack(args);
        if (verb == "serve") return run_serve(args);
    } catch (const std::exception& e) {
        std::cerr << "kestro-release: " << e.what() << "\n";
        return 1;
    }
    std::cerr << kUsage;
    return fail(fmt::format("unknown command \"{}\"", verb));
}
