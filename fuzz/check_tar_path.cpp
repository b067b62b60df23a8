// tar.gz extraction under its path filter: nothing is written outside the
// destination, no link leads out of it, and no entry reaches a path its name
// would name outside it.
#include "checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zlib.h>

#include "archive/extract.hpp"
#include "scratch.hpp"
#include "zlib_compress.hpp"

namespace kestro::fuzz {

namespace fs = std::filesystem;

namespace {

struct ArchiveWriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// Records: type, name length, name, link length, link, data length / 8, data.
// Types: file, directory, symbolic link, hard link, FIFO. Written as pax, so
// long and odd names survive.
std::string build_tar(std::span<const std::uint8_t> in) {
    // Declared before the archive handle, so it outlives it: the write callback appends to this
    // string through the pointer passed to archive_write_open.
    std::string out;
    std::unique_ptr<struct archive, ArchiveWriteFree> a(archive_write_new());
    archive_write_set_format_pax_restricted(a.get());
    archive_write_set_bytes_in_last_block(a.get(), 1);
    archive_write_open(
        a.get(), &out, nullptr,
        [](struct archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    std::size_t i = 0;
    // A length that runs past the input is cut to what is left, and next() gives 0 at the end, so
    // a truncated record is still usable. For example, the bytes 0, 1, 'a', 0, 1 and then eight
    // more make a regular file "a" with no link and 8 bytes of data.
    auto take = [&](std::size_t n) {
        n = std::min(n, in.size() - i);
        std::string s(reinterpret_cast<const char*>(in.data() + i), n);
        i += n;
        return s;
    };
    auto next = [&]() -> unsigned { return i < in.size() ? in[i++] : 0; };
    for (int count = 0; i < in.size() && count < 64; ++count) {
        unsigned type = next() % 5;
        std::string name = take(next());
        std::string link = take(next());
        std::string data = take(next() * 8);
        // The names are handed over as C strings, so they are cut at the first NUL here. A name
        // left empty is skipped only after its link and data are consumed, which keeps the next
        // record aligned.
        name = name.substr(0, name.find('\0'));
        link = link.substr(0, link.find('\0'));
        if (name.empty()) continue;
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(e.get(), name.c_str());
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        // A hard link has no file type of its own in libarchive: index 3 is a regular file too,
        // and the link target set below makes it a hard link.
        static constexpr unsigned kTypes[] = {AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFREG, AE_IFIFO};
        archive_entry_set_filetype(e.get(), kTypes[type]);
        if (type == 2) archive_entry_copy_symlink(e.get(), link.c_str());
        if (type == 3) archive_entry_copy_hardlink(e.get(), link.c_str());
        // A hard link may carry data of its own, so both forms are built. The other types get size
        // 0 whatever data their record holds.
        bool has_data = type == 0 || (type == 3 && !data.empty());
        archive_entry_set_size(e.get(), has_data ? static_cast<la_int64_t>(data.size()) : 0);
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) continue;
        if (has_data) archive_write_data(a.get(), data.data(), data.size());
    }
    // Closing writes the end of the archive through the callback, so it must come before the
    // string is returned.
    archive_write_close(a.get());
    return out;
}

// Raw tar bytes with every header's checksum made right, so that mutations of
// names, types and sizes get past the checksum test.
std::string fix_checksums(std::span<const std::uint8_t> in) {
    std::string tar(reinterpret_cast<const char*>(in.data()), in.size());
    // Pads to whole 512-byte blocks, so that each header can be read in full: 700 bytes become
    // 1024.
    tar.resize((tar.size() + 511) / 512 * 512, '\0');
    for (std::size_t at = 0; at + 512 <= tar.size();) {
        char* h = tar.data() + at;
        if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
            at += 512;
            continue;
        }
        // The tar checksum is taken with its own eight bytes counted as spaces. The sum is at most
        // 512 * 255 = 130560, which fits the six octal digits; a NUL follows them, and the last
        // space stays from this fill.
        std::fill(h + 148, h + 156, ' ');
        unsigned sum = 0;
        for (int k = 0; k < 512; ++k) sum += static_cast<unsigned char>(h[k]);
        std::string field = fmt::format("{:06o}", sum & 0777777);
        std::copy(field.begin(), field.end(), h + 148);
        h[154] = '\0';
        std::uint64_t size = 0;
        for (int k = 124; k < 136 && h[k] >= '0' && h[k] <= '7'; ++k)
            size = size * 8 + static_cast<unsigned>(h[k] - '0');
        // Steps over the header and its data rounded up to whole blocks: a size of 700 moves on by
        // 512 + 1024. The size is capped at the archive's length, so a huge one simply ends the
        // loop. A size field that does not start with an octal digit counts as 0, and the next
        // block is then treated as a header.
        at += 512 + (std::min<std::uint64_t>(size, tar.size()) + 511) / 512 * 512;
    }
    return tar;
}

// In zlib's window bits, 15 is the largest window and the added 16 asks for a gzip wrapper.
std::string gzip(const std::string& data) { return zlib_compress(data, 1, 16 + 15, Z_DEFAULT_STRATEGY); }

// Every path and link target the tar reader sees in the archive.
std::vector<std::string> stored_paths(const std::string& tar) {
    std::vector<std::string> paths;
    std::unique_ptr<struct archive, ArchiveReadFree> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), tar.data(), tar.size()) != ARCHIVE_OK) return paths;
    archive_entry* e = nullptr;
    while (archive_read_next_header(a.get(), &e) >= ARCHIVE_WARN && paths.size() < 256) {
        for (const char* p : {archive_entry_pathname(e), archive_entry_hardlink(e), archive_entry_symlink(e)}) {
            if (p) paths.emplace_back(p);
        }
    }
    return paths;
}

// Compares whole path components without touching the disk: for the directory /d, /d/a/../b is
// under it, while /d/../x and /dd are not. The directory itself counts as under, since its
// relative path is ".".
bool under(const fs::path& path, const fs::path& dir) {
    auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<std::string> check_tar_path(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::nullopt;
    auto rest = input.subspan(1);
    std::string tar = input[0] & 1 ? fix_checksums(rest) : build_tar(rest);
    std::string packed = gzip(tar);
    Scratch scratch;
    if (!scratch.write_input({reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()}))
        return std::nullopt;

    // Where each stored path would land if it were taken as it stands.
    std::vector<std::pair<fs::path, PathState>> watched;
    for (const auto& p : stored_paths(tar)) {
        fs::path at = (p[0] == '/' ? fs::path(p) : scratch.dest() / p).lexically_normal();
        if (!under(at, scratch.dest())) watched.emplace_back(at, state_of(at));
    }

    (void)archive::extract_tar_gz(scratch.input(), scratch.dest());  // refusing is fine; what was written counts
    scratch.open_up();

    if (auto out = scratch.outside_destination()) return fmt::format("wrote {} outside the destination", out->string());
    for (const auto& [path, before] : watched) {
        if (!(state_of(path) == before)) return fmt::format("an entry reached {}", path.string());
    }
    std::error_code ec;
    // Link targets are resolved in full below, so the destination must be too; otherwise a link
    // above the scratch folder would make inside targets look outside.
    const fs::path dest = fs::canonical(scratch.dest(), ec);
    if (ec) return std::nullopt;
    std::map<std::pair<dev_t, ino_t>, nlink_t> inodes;
    std::map<std::pair<dev_t, ino_t>, nlink_t> seen;
    // By default this iterator does not descend through directory links, so each link is met as an
    // entry and judged by its target.
    auto it = fs::recursive_directory_iterator(dest, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec)) {
            // Followed through every link on the way, the target must stay inside.
            fs::path target = fs::read_symlink(it->path(), ec);
            // A relative target counts from the folder that holds the link. weakly_canonical
            // resolves the part that exists and normalizes the rest, so a dangling link is judged
            // too.
            fs::path resolved =
                fs::weakly_canonical(target.is_absolute() ? target : it->path().parent_path() / target, ec);
            if (!ec && !under(resolved, dest) && resolved != dest)
                return fmt::format("link {} leads to {}, outside the destination", it->path().string(),
                                   resolved.string());
            // An error from resolving one link, such as a loop, would otherwise end the walk at
            // the loop's test of ec.
            ec.clear();
            continue;
        }
        struct stat st {};
        if (it->is_regular_file(ec) && ::lstat(it->path().c_str(), &st) == 0 && st.st_nlink > 1) {
            // Records the link count the file system gives and, beside it, how many names the walk
            // finds. A file with count 2 but one name found here has its other name outside the
            // destination.
            inodes[{st.st_dev, st.st_ino}] = st.st_nlink;
            ++seen[{st.st_dev, st.st_ino}];
        }
    }
    if (ec) return std::nullopt;  // an incomplete walk cannot count links
    for (const auto& [inode, links] : inodes) {
        if (seen[inode] < links) return fmt::format("a file in the destination is a hard link to a file outside it");
    }
    return std::nullopt;
}

}  // namespace kestro::fuzz
