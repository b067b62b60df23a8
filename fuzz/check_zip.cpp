// ZIP extraction under the path rule: nothing is written outside the
// destination, and below it only what the entries' names allow.
#include "checks.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "archive/extract.hpp"
#include "scratch.hpp"
#include "zlib_compress.hpp"

namespace kestro::fuzz {

namespace fs = std::filesystem;

namespace {

void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

struct Entry {
    std::string name, data;
    bool deflate = false, utf8 = false, executable = false;
};

std::string raw_deflate(const std::string& data) { return zlib_compress(data, 6, -15, Z_DEFAULT_STRATEGY); }

// A well-formed archive around names the fuzzer chose: valid CRCs and sizes let
// the input reach the path rule and the writing of files.
std::string build_zip(const std::vector<Entry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        std::string body = e.deflate ? raw_deflate(e.data) : e.data;
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        unsigned flags = e.utf8 ? 0x800 : 0, method = e.deflate ? 8 : 0;
        auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<unsigned>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += body;
        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 20);
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(body.size()));
        put32(central, static_cast<std::uint32_t>(e.data.size()));
        put16(central, static_cast<unsigned>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, (e.executable ? 0100755u : 0100644u) << 16);
        put32(central, offset);
        central += e.name;
    }
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(entries.size()));
    put16(out, static_cast<unsigned>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// Records: flags, name length, name, data length, data (flags: 1 deflate, 2 UTF-8, 4 executable).
std::vector<Entry> parse_entries(std::span<const std::uint8_t> in) {
    std::vector<Entry> entries;
    std::size_t i = 0;
    auto take = [&](std::size_t n) {
        n = std::min(n, in.size() - i);
        std::string s(reinterpret_cast<const char*>(in.data() + i), n);
        i += n;
        return s;
    };
    while (i + 2 <= in.size() && entries.size() < 64) {
        Entry e;
        std::uint8_t flags = in[i++];
        e.deflate = flags & 1;
        e.utf8 = flags & 2;
        e.executable = flags & 4;
        e.name = take(in[i++]);
        if (i < in.size()) e.data = take(static_cast<std::size_t>(in[i++]) * 16);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Every name in a central-directory record anywhere in the file: a superset of
// the names the reader can see, since each of its records starts with that signature.
std::vector<std::string> central_names(const std::string& zip) {
    std::vector<std::string> names;
    for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 1)) {
        if (at + 46 > zip.size()) break;
        std::size_t n = static_cast<std::uint8_t>(zip[at + 28]) | (static_cast<std::uint8_t>(zip[at + 29]) << 8);
        names.push_back(zip.substr(at + 46, n));
    }
    return names;
}

}  // namespace

std::optional<std::string> check_zip_extract(std::span<const std::uint8_t> input) {
    std::string zip;
    if (input.size() >= 2 && input[0] == 'P' && input[1] == 'K') {
        zip.assign(reinterpret_cast<const char*>(input.data()), input.size());
    } else {
        zip = build_zip(parse_entries(input));
    }
    Scratch scratch;
    if (!scratch.write_input({reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()})) return std::nullopt;

    auto names = central_names(zip);
    bool ascii = std::all_of(names.begin(), names.end(), [](const std::string& n) {
        return std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    std::set<fs::path> files, dirs{fs::path()};
    std::vector<std::pair<fs::path, PathState>> refused;
    for (const auto& name : names) {
        std::vector<fs::path> walk;
        if (auto inside = resolve_inside(name, &walk)) {
            files.insert(*inside);
            for (const auto& d : walk) dirs.insert(d);
            for (fs::path p = *inside; !p.empty(); p = p.parent_path()) dirs.insert(p);
            continue;
        }
        // Where a reader that ignored the rule would have written, either way of
        // reading backslashes; nothing may appear or change there.
        std::string plain = name.substr(0, name.find('\0'));
        std::string slashed = plain;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        // (Inside the destination the comparison with the allowed names below decides.)
        for (const auto& n : {plain, slashed}) {
            fs::path at = (!n.empty() && n[0] == '/' ? fs::path(n) : scratch.dest() / n).lexically_normal();
            auto rel = at.lexically_relative(scratch.dest());
            if (rel.empty() || *rel.begin() == "..") refused.emplace_back(at, state_of(at));
        }
    }

    // Several workers even for a tiny archive: the parallel path is the one under test.
    (void)archive::extract_zip(scratch.input(), scratch.dest(), 4);  // refusing is fine; what was written counts

    if (auto out = scratch.outside_destination()) return fmt::format("wrote {} outside the destination", out->string());
    for (const auto& [path, before] : refused) {
        if (!(state_of(path) == before)) return fmt::format("an entry the path rule refuses changed {}", path.string());
    }
    // Names in code page 437 are converted to UTF-8 on the way: compare ASCII names only.
    if (!ascii) return std::nullopt;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scratch.dest(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::path rel = it->path().lexically_relative(scratch.dest());
        bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
        if (is_dir ? !dirs.contains(rel) && !files.contains(rel) : !files.contains(rel)) {
            return fmt::format("wrote {}, which no entry's name allows", rel.string());
        }
    }
    return std::nullopt;
}

}  // namespace kestro::fuzz
