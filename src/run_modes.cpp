// Command-line scans of the entry point.
#include "run_modes.hpp"

#include "install/launch.hpp"
#include "platform/paths.hpp"
#include "text/decimal.hpp"
#include "text/unicode_text.hpp"

namespace kestro {

namespace {

// The file stem: the last component without its final "." and what follows,
// except that ".name" and ".." are kept whole.
std::string file_stem_text(const std::string& arg0) {
    auto name = platform::path_to_utf8(platform::path_from_utf8(arg0).filename());
    // An empty result makes detect_launch_mode answer false, as the name then contains nothing to
    // find.
    if (!name || !text::is_valid_utf8(*name)) return {};
    const std::string& text = *name;
    if (text.empty()) return {};
    if (text == "..") return text;
    auto dot = text.rfind('.');
    // A dot at position 0 starts a name such as ".name" and does not cut it; "a.tar.gz" is cut at
    // the last dot to "a.tar".
    if (dot == std::string::npos || dot == 0) return text;
    return text.substr(0, dot);
}

}  // namespace

// Collects the options in one pass and yields a result only on reaching "--relaunch", so the other
// four must stand before it.
std::optional<SelfUpdateArgs> parse_self_update_args(const std::vector<std::string>& args) {
    bool self_update = false;
    std::optional<std::string> target;
    std::optional<std::string> staging;
    std::optional<std::uint32_t> parent;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool has_next = i + 1 < args.size();
        if (a == "--self-update") {
            self_update = true;
        } else if (a == "--target") {
            // A later "--target" replaces an earlier one, and one at the very end clears it.
            target = has_next ? std::optional(args[i + 1]) : std::nullopt;
        } else if (a == "--staging") {
            staging = has_next ? std::optional(args[i + 1]) : std::nullopt;
        } else if (a == "--parent") {
            if (!has_next) return std::nullopt;
            parent = text::parse_u32_decimal(args[i + 1]);
        } else if (a == "--relaunch") {
            // For "--relaunch" at index 7 the copied arguments start at index 8; they are passed
            // on unexamined and may be none.
            if (!self_update || !target || !staging || !parent) return std::nullopt;
            return SelfUpdateArgs{
                *target, *staging, *parent,
                std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end())};
        }
        // The value after an option is examined again as an argument of its own.
    }
    return std::nullopt;
}

// A mode option decides before the program's name does. Otherwise "ImageJ-x.exe" gives the stem
// "ImageJ-x", in lower case "imagej-x", and the answer true.
bool detect_launch_mode(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    if (auto decided = install::launch_mode_from_mode_option(args)) return *decided;
    return text::to_lower(file_stem_text(args[0])).find("imagej") != std::string::npos;
}

// Looks at every argument, the first included, and needs an exact match.
bool detect_mockup(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--mockup") return true;
    }
    return false;
}

}  // namespace kestro
