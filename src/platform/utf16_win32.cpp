// UTF-8 and UTF-16, converted by the platform layer itself: the ANSI code page is never used.
#include "platform/utf16_win32.hpp"

#include "text/utf8_encode.hpp"

namespace kestro::platform {

namespace {

// Converts text both ways between UTF-8 and UTF-16. widen takes one sequence per round, and
// consumes a single byte as U+FFFD when the lead byte or a continuation byte does not fit. narrow
// joins surrogate pairs and lets its Unpaired argument decide about lone ones; lossy is narrow
// with replacement.
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char lead = byte(i);
        char32_t c = kReplacement;
        std::size_t length = 1;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
            c = ((lead & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
            c = ((lead & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
            length = 3;
            // E0 80 80 would give 0, an overlong form, so one U+FFFD stands for all three bytes.
            // Values from D800 to DFFF pass, which is how an encoded lone surrogate comes back.
            if (c < 0x800) c = kReplacement;
        } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
            c = ((lead & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                (byte(i + 3) & 0x3Fu);
            length = 4;
            if (c < 0x10000 || c > 0x10FFFF) c = kReplacement;
        }
        i += length;
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten DE00.
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

std::optional<std::string> narrow(std::wstring_view w, Unpaired unpaired) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        // The bound on i + 1 is tested first, so a high surrogate at the end of the text counts as
        // unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (unpaired == Unpaired::Fail) return std::nullopt;
            if (unpaired == Unpaired::Replace) c = kReplacement;
        }
        text::append_utf8(out, c);
    }
    return out;
}

// The dereference holds because narrow returns nothing only with Fail.
std::string lossy(std::wstring_view w) { return *narrow(w, Unpaired::Replace); }

}  // namespace kestro::platform
