// Rendering release notes into the changelog page, escaped throughout.
#include "changelog_page.hpp"

#include <fmt/format.h>

#include <sstream>

namespace kestro::release_tool {

// Builds the HTML page of a release from its version, its summary and its optional notes.
// changelog_page is the entry: it escapes the version and the summary itself and hands the notes
// to render_notes, which reads them line by line, trims each line and makes it a heading, a list
// item or part of a paragraph. The caller's text goes through html_escape before it is joined to
// markup, so a new kind of line has to do the same.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

std::string trimmed_line(const std::string& line) {
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

std::string render_notes(const std::string& notes) {
    std::string html;
    std::string paragraph;
    bool in_list = false;
    auto close_paragraph = [&] {
        if (!paragraph.empty()) html += "<p>" + paragraph + "</p>\n";
        paragraph.clear();
    };
    auto close_list = [&] {
        if (in_list) html += "</ul>\n";
        in_list = false;
    };
    std::istringstream in(notes);
    for (std::string raw; std::getline(in, raw);) {
        std::string line = trimmed_line(raw);
        if (line.empty()) {
            close_paragraph();
            close_list();
        } else if (line.starts_with('#')) {
            close_paragraph();
            close_list();
            html += "<h2>" + html_escape(trimmed_line(line.substr(line.find_first_not_of('#')))) + "</h2>\n";
        } else if (line.starts_with("- ") || line.starts_with("* ")) {
            close_paragraph();
            if (!in_list) html += "<ul>\n";
            in_list = true;
            html += "<li>" + html_escape(trimmed_line(line.substr(2))) + "</li>\n";
        } else {
            close_list();
            // The text is escaped here, while it is collected, because close_paragraph puts the
            // finished paragraph between its tags as it is.
            paragraph += (paragraph.empty() ? "" : "\n") + html_escape(line);
        }
    }
    // Notes need not end with a blank line, so a paragraph or list may still be open; a closer
    // with nothing open adds nothing.
    close_paragraph();
    close_list();
    return html;
}

}  // namespace

std::string changelog_page(const std::string& version, const std::string& summary,
                           const std::optional<std::string>& notes) {
    return fmt::format(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Kestro Ordune {0}</title></head>\n"
        "<body><h1>Kestro Ordune {0}</h1>\n<p>{1}</p>\n{2}</body></html>\n",
        html_escape(version), html_escape(summary), notes ? render_notes(*notes) : "");
}

}  // namespace kestro::release_tool
