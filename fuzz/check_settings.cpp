// Settings parser: round trip of everything it accepts.
#include "checks.hpp"

#include <fmt/format.h>

#include "state/config.hpp"

namespace kestro::fuzz {

// Runs parse, serialise, parse, serialise, and compares records after the first round and text
// after the second. Rejected input passes at once, since only accepted settings make a promise.
std::optional<std::string> check_settings(std::span<const std::uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto parsed = state::parse_config(text);
    if (!parsed) return std::nullopt;
    auto saved = state::serialize_config(*parsed);
    if (!saved) return fmt::format("accepted settings do not serialise: {}", saved.error());
    auto reread = state::parse_config(*saved);
    if (!reread) return fmt::format("serialised settings do not parse: {}\n{}", reread.error(), *saved);
    if (!(*reread == *parsed)) return fmt::format("settings changed in a save and reload:\n{}", *saved);
    // Equal records do not prove equal text, for instance if the order of keys varied, so the two
    // texts are compared as well.
    auto again = state::serialize_config(*reread);
    if (!again || *again != *saved)
        return fmt::format("a second save writes different text:\n{}\n---\n{}", *saved, again ? *again : again.error());
    return std::nullopt;
}

}  // namespace kestro::fuzz
