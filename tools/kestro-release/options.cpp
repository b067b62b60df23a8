// Command-line options of kestro-release.
#include "options.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestro::release_tool {

// Sorts the arguments by the caller's table into single values, lists and flags, which the lookups
// below read by name. The first bad argument ends parsing, and nothing parsed so far is returned.
std::expected<Options, std::string> Options::parse(const std::vector<std::string>& args,
                                                   const std::vector<KnownOption>& known) {
    Options out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) return std::unexpected(fmt::format("unexpected argument \"{}\"", arg));
        std::string name = arg.substr(2);
        auto option = std::find_if(known.begin(), known.end(), [&](const KnownOption& s) { return s.name == name; });
        if (option == known.end()) return std::unexpected(fmt::format("unknown option {}", arg));
        // Lists are left out of this test, which is what lets a repeatable option come again.
        if (out.values_.contains(name) || out.flags_.contains(name)) {
            return std::unexpected(fmt::format("option {} given twice", arg));
        }
        if (!option->takes_value) {
            out.flags_.insert(name);
            continue;
        }
        // The next argument is taken as it stands, even one that begins with "--".
        if (i + 1 >= args.size()) return std::unexpected(fmt::format("option {} needs a value", arg));
        if (option->repeatable) {
            out.lists_[name].push_back(args[++i]);
            continue;
        }
        out.values_[name] = args[++i];
    }
    return out;
}

// Looks at single values; a repeatable option is found through values() instead.
std::optional<std::string> Options::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Options::values(const std::string& name) const {
    auto it = lists_.find(name);
    if (it == lists_.end()) return {};
    return it->second;
}

// An empty value counts as given, so callers check for emptiness themselves.
std::expected<std::string, std::string> Options::required(const std::string& name) const {
    auto v = value(name);
    if (!v) return std::unexpected(fmt::format("missing option --{}", name));
    return *v;
}

}  // namespace kestro::release_tool
