// Names stored in archives, read the Windows way (either slash separates, "X:"
// is a drive), and the UTF-8 text of paths for messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"

namespace kestro::archive {

// For messages: the path as UTF-8, U+FFFD where it has no spelling.
inline std::string utf8_of(const std::filesystem::path& path) { return platform::path_text(path); }

inline std::filesystem::path path_of(std::string_view utf8) { return platform::path_from_utf8(utf8); }

inline bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

inline bool is_separator(char c) { return c == '/' || c == '\\'; }

inline bool starts_with_drive(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Components separated the Windows way, empty ones dropped.
inline std::vector<std::string_view> split_components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            if (i > start) parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace kestro::archive
