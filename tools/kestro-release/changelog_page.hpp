// The small changelog page a release links to when no --changelog-url is given.
#pragma once

#include <optional>
#include <string>

namespace kestro::release_tool {

// An HTML page with the version, the summary and the notes. The notes are
// Markdown or plain text: "#" lines become headings, "-" or "*" lines list
// items, other lines paragraphs split at blank lines. Every text is escaped,
// markup included, so that notes can never put script or links into the page.
std::string changelog_page(const std::string& version, const std::string& summary,
                           const std::optional<std::string>& notes);

std::string html_escape(const std::string& text);

}  // namespace kestro::release_tool
