// Command-line options of kestro-release: "--name value" pairs and bare flags.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestro::release_tool {

struct KnownOption {
    std::string name;  // without the leading "--"
    bool takes_value = true;
    bool repeatable = false;  // may be given more than once
};

class Options {
public:
    // Fails on an unknown option, a missing value, a repeated option (unless
    // repeatable) or a stray argument.
    [[nodiscard]] static std::expected<Options, std::string> parse(const std::vector<std::string>& args,
                                                                   const std::vector<KnownOption>& known);

    std::optional<std::string> value(const std::string& name) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> values(const std::string& name) const;
    bool flag(const std::string& name) const { return flags_.contains(name); }
    // The value, or a failure naming the missing option.
    [[nodiscard]] std::expected<std::string, std::string> required(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::vector<std::string>> lists_;
    std::set<std::string> flags_;
};

}  // namespace kestro::release_tool
