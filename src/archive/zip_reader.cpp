// ZIP container: end records, central directory and local headers.
#include "archive/zip_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <zlib.h>

#include "archive/zip_decoders.hpp"
#include "text/code_page_437.hpp"
#include "text/unicode_text.hpp"

namespace kestro::archive {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodAes = 99;
constexpr std::uint8_t kHostUnix = 3;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

std::string read_error(const std::string& cause) { return fmt::format("read error: {}", cause); }

// Reads exactly `size` bytes at `offset`; fewer is a truncated archive.
[[nodiscard]] std::expected<void, std::string> read_exact(const platform::InputFile& file, std::uint64_t offset,
                                                          std::uint8_t* data, std::size_t size) {
    auto got = file.read_at(offset, data, size);
    if (!got) return std::unexpected(read_error(got.error()));
    if (*got != size) return std::unexpected(std::string("unexpected end of archive"));
    return {};
}

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kNoLimit - a ? kNoLimit : a + b; }

std::string crc_mismatch(std::uint32_t recorded, std::uint32_t computed) {
    return fmt::format("CRC-32 mismatch (recorded {:08x}, computed {:08x})", recorded, computed);
}

// What the end records say about the central directory.
struct DirectoryLocation {
    std::uint64_t disk = 0;
    std::uint64_t cd_disk = 0;
    std::uint64_t entries_on_disk = 0;
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t end_pos = 0;  // where the end record begins
    std::uint64_t cd_end = 0;   // the directory ends where the next end record begins
};

// The end record sits in the last 22 bytes plus at most a 64 KiB comment; the last
// signature whose comment fits in the file is the one.
[[nodiscard]] std::expected<DirectoryLocation, std::string> read_end_record(const platform::InputFile& file) {
    const std::uint64_t file_size = file.size();
    const std::string not_zip = "not a zip archive (no end of central directory record)";
    if (file_size < kEndSize) return std::unexpected(not_zip);
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
    const std::uint64_t tail_start = file_size - tail_size;
    std::vector<std::uint8_t> tail(tail_size);
    if (auto r = read_exact(file, tail_start, tail.data(), tail_size); !r) return std::unexpected(r.error());
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        if (get32(&tail[i]) != kEndSignature || i + kEndSize + get16(&tail[i + 20]) > tail_size) continue;
        const std::uint8_t* end = &tail[i];
        DirectoryLocation at;
        at.disk = get16(end + 4);
        at.cd_disk = get16(end + 6);
        at.entries_on_disk = get16(end + 8);
        at.entries = get16(end + 10);
        at.cd_size = get32(end + 12);
        at.cd_offset = get32(end + 16);
        at.end_pos = tail_start + i;
        at.cd_end = at.end_pos;
        return at;
    }
    return std::unexpected(not_zip);
}

// When a ZIP64 locator precedes the end record, its record holds the wide values.
// The record must lie before the locator, and every 32-bit field of the end record
// must hold either its "see ZIP64" marker or the same value.
[[nodiscard]] std::expected<void, std::string> apply_zip64_record(const platform::InputFile& file,
                                                                  DirectoryLocation& at) {
    if (at.end_pos < kZip64LocatorSize) return {};
    std::array<std::uint8_t, kZip64LocatorSize> loc{};
    const std::uint64_t loc_pos = at.end_pos - kZip64LocatorSize;
    if (auto r = read_exact(file, loc_pos, loc.data(), loc.size()); !r) return std::unexpected(r.error());
    if (get32(loc.data()) != kZip64LocatorSignature) return {};

    const std::uint32_t record_disk = get32(loc.data() + 4);
    const std::uint64_t record_pos = get64(loc.data() + 8);
    const std::uint32_t disks = get32(loc.data() + 16);
    if (record_disk != 0 || disks > 1) return std::unexpected(std::string("multi-disk archives are not supported"));
    if (!fits(record_pos, kZip64EndSize, loc_pos)) {
        return std::unexpected(std::string("ZIP64 end of central directory record lies outside the archive"));
    }
    std::array<std::uint8_t, kZip64EndSize> rec{};
    if (auto r = read_exact(file, record_pos, rec.data(), rec.size()); !r) return std::unexpected(r.error());
    if (get32(rec.data()) != kZip64EndSignature) {
        return std::unexpected(std::string("ZIP64 end of central directory record not found"));
    }
    const std::uint64_t record_size = get64(rec.data() + 4);
    if (record_size < kZip64EndSize - 12 || !fits(record_pos, 12, loc_pos) || record_size > loc_pos - record_pos - 12) {
        return std::unexpected(std::string("ZIP64 end of central directory record has an invalid size"));
    }
    auto merge = [](std::uint64_t& field, std::uint64_t marker, std::uint64_t wide) {
        if (field == marker || field == wide) {
            field = wide;
            return true;
        }
        return false;
    };
    const bool consistent =
        merge(at.disk, 0xFFFF, get32(rec.data() + 16)) && merge(at.cd_disk, 0xFFFF, get32(rec.data() + 20)) &&
        merge(at.entries_on_disk, 0xFFFF, get64(rec.data() + 24)) &&
        merge(at.entries, 0xFFFF, get64(rec.data() + 32)) && merge(at.cd_size, 0xFFFFFFFF, get64(rec.data() + 40)) &&
        merge(at.cd_offset, 0xFFFFFFFF, get64(rec.data() + 48));
    if (!consistent) {
        return std::unexpected(std::string("ZIP64 end of central directory record disagrees with the end record"));
    }
    at.cd_end = record_pos;
    return {};
}

// One disk only; the directory inside the file, before the end records, and large
// enough for the records it claims (so the count cannot reserve more than the file).
[[nodiscard]] std::expected<void, std::string> check_directory_location(const DirectoryLocation& at) {
    if (at.disk != 0 || at.cd_disk != 0 || at.entries_on_disk != at.entries) {
        return std::unexpected(std::string("multi-disk archives are not supported"));
    }
    if (!fits(at.cd_offset, at.cd_size, at.cd_end))
        return std::unexpected(std::string("central directory lies outside the archive"));
    if (at.entries > at.cd_size / kCentralSize) {
        return std::unexpected(std::string("central directory is too small for its entry count"));
    }
    return {};
}

// Parses central record `i` at cd[at...] and moves `at` past it. The record and its
// variable parts must lie inside the directory; a ZIP64 field must hold every value
// whose 32-bit field is the marker.
[[nodiscard]] std::expected<ZipEntryInfo, std::string> read_central_record(const std::vector<std::uint8_t>& cd,
                                                                           std::size_t& at, std::uint64_t i) {
    if (cd.size() - at < kCentralSize || get32(&cd[at]) != kCentralSignature) {
        return std::unexpected(fmt::format("central directory record {} is damaged", i));
    }
    const std::uint8_t* h = &cd[at];
    const std::size_t name_len = get16(h + 28);
    const std::size_t extra_len = get16(h + 30);
    const std::size_t comment_len = get16(h + 32);
    if (cd.size() - at - kCentralSize < name_len + extra_len + comment_len) {
        return std::unexpected(fmt::format("central directory record {} is damaged", i));
    }
    ZipEntryInfo e;
    e.made_by = get16(h + 4);
    e.flags = get16(h + 8);
    e.method = get16(h + 10);
    e.crc32 = get32(h + 16);
    e.compressed_size = get32(h + 20);
    e.uncompressed_size = get32(h + 24);
    std::uint64_t start_disk = get16(h + 34);
    e.external_attributes = get32(h + 38);
    e.local_header_offset = get32(h + 42);
    const std::string_view raw(reinterpret_cast<const char*>(h + kCentralSize), name_len);

    std::optional<std::string> unicode_name;
    const std::uint8_t* x = h + kCentralSize + name_len;
    const std::uint8_t* x_end = x + extra_len;
    while (x_end - x >= 4) {
        const std::uint16_t id = get16(x);
        const std::size_t len = get16(x + 2);
        x += 4;
        if (static_cast<std::size_t>(x_end - x) < len) {
            return std::unexpected(fmt::format("central directory record {} has a damaged extra field", i));
        }
        if (id == 0x0001) {
            // Only the fields whose 32-bit value is the marker are present, in this order.
            const std::uint8_t* z = x;
            const std::uint8_t* z_end = x + len;
            auto take = [&](std::uint64_t& field, std::uint64_t marker, std::size_t width) {
                if (field != marker) return true;
                if (static_cast<std::size_t>(z_end - z) < width) return false;
                field = width == 8 ? get64(z) : get32(z);
                z += width;
                return true;
            };
            if (!take(e.uncompressed_size, 0xFFFFFFFF, 8) || !take(e.compressed_size, 0xFFFFFFFF, 8) ||
                !take(e.local_header_offset, 0xFFFFFFFF, 8) || !take(start_disk, 0xFFFF, 4)) {
                return std::unexpected(fmt::format("central directory record {} has a short ZIP64 field", i));
            }
        } else if (id == 0x7075 && len >= 5 && x[0] == 1 &&
                   get32(x + 1) == static_cast<std::uint32_t>(crc32_z(0, h + kCentralSize, name_len))) {
            // Info-ZIP's UTF-8 name, valid while it still matches the stored name.
            unicode_name.emplace(reinterpret_cast<const char*>(x + 5), len - 5);
        }
        x += len;
    }
    if (start_disk != 0) return std::unexpected(std::string("multi-disk archives are not supported"));

    if (e.flags & kFlagUtf8) {
        e.name = text::lossy_utf8(raw);
    } else if (unicode_name) {
        e.name = text::lossy_utf8(*unicode_name);
    } else {
        e.name = text::cp437_to_utf8(raw);
    }
    if (e.name != raw) e.raw_name_if_other.emplace(raw);
    at += kCentralSize + name_len + extra_len + comment_len;
    return e;
}

// Each entry's bytes (local header, name, data) must not overlap another entry's or
// the central directory: entries that share data would let a small archive expand
// without bound. The local extra field is not known yet, so the ranges here are the
// least each entry takes; the returned limits (where the next range begins) let
// opening an entry check its real end. Data recorded as running past the end of the
// file is reported when it is read, so that range may only run into the directory
// behind it.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> data_limits(
    const std::vector<ZipEntryInfo>& entries, const DirectoryLocation& at, std::uint64_t file_size) {
    constexpr std::size_t kDirectory = std::numeric_limits<std::size_t>::max();
    struct Span {
        std::uint64_t start, end;
        std::size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntryInfo& e = entries[i];
        const std::uint64_t header = kLocalSize + e.raw_name().size();
        spans.push_back({e.local_header_offset,
                         saturating_add(e.local_header_offset, saturating_add(header, e.compressed_size)), i});
    }
    spans.push_back({at.cd_offset, at.cd_offset + at.cd_size, kDirectory});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });

    std::vector<std::uint64_t> limits(entries.size(), kNoLimit);
    for (std::size_t k = 0; k + 1 < spans.size(); ++k) {
        const Span& a = spans[k];
        const Span& b = spans[k + 1];
        if (a.end <= b.start) {
            if (a.index != kDirectory) limits[a.index] = b.start;
            continue;
        }
        const bool runs_past_the_end = a.index != kDirectory && a.end > file_size;
        if (runs_past_the_end && b.index == kDirectory && k + 2 == spans.size()) continue;
        return std::unexpected(std::string("overlapping entries"));
    }
    return limits;
}

}  // namespace

std::optional<std::uint32_t> ZipEntryInfo::unix_mode() const {
    if ((made_by >> 8) != kHostUnix) return std::nullopt;
    return external_attributes >> 16;
}

ZipEntryReader::ZipEntryReader(std::unique_ptr<ZipDecoder> decoder, std::uint64_t size, std::uint32_t crc32)
    : decoder_(std::move(decoder)), left_(size), expected_crc_(crc32) {}
ZipEntryReader::~ZipEntryReader() = default;
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;

std::expected<std::size_t, std::string> ZipEntryReader::read(std::uint8_t* data, std::size_t size) {
    if (left_ == 0) {
        // Also reached at once by an empty entry, whose recorded checksum must be 0.
        if (crc_ != expected_crc_) return std::unexpected(crc_mismatch(expected_crc_, crc_));
        return 0;
    }
    if (size == 0) return 0;
    auto n = decoder_->read(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("entry data is shorter than its recorded size"));
    crc_ = crc32_update(crc_, data, *n);
    left_ -= *n;
    // The last bytes are only handed out once the whole entry's checksum is known good.
    if (left_ == 0 && crc_ != expected_crc_) return std::unexpected(crc_mismatch(expected_crc_, crc_));
    return n;
}

std::expected<ZipArchive, std::string> ZipArchive::open(platform::InputFile file) {
    auto at = read_end_record(file);
    if (!at) return std::unexpected(at.error());
    if (auto r = apply_zip64_record(file, *at); !r) return std::unexpected(r.error());
    if (auto r = check_directory_location(*at); !r) return std::unexpected(r.error());

    // Bounded by the file's size, which can still be more memory than there is.
    std::vector<std::uint8_t> cd;
    try {
        cd.resize(static_cast<std::size_t>(at->cd_size));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("central directory is too large to read"));
    }
    if (auto r = read_exact(file, at->cd_offset, cd.data(), cd.size()); !r) return std::unexpected(r.error());

    ZipArchive archive(std::move(file));
    archive.entries_.reserve(static_cast<std::size_t>(at->entries));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < at->entries; ++i) {
        auto e = read_central_record(cd, pos, i);
        if (!e) return std::unexpected(e.error());
        archive.total_uncompressed_ = saturating_add(archive.total_uncompressed_, e->uncompressed_size);
        archive.entries_.push_back(std::move(*e));
    }
    auto limits = data_limits(archive.entries_, *at, archive.file_->size());
    if (!limits) return std::unexpected(limits.error());
    archive.data_limits_ = std::move(*limits);
    return archive;
}

std::expected<std::uint64_t, std::string> ZipArchive::check_entry(std::size_t index) const {
    const ZipEntryInfo& e = entries_.at(index);
    if ((e.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || e.method == kMethodAes) {
        return std::unexpected(std::string("entry is encrypted, and no password is available"));
    }
    if (!fits(e.local_header_offset, kLocalSize, file_->size())) {
        return std::unexpected(std::string("local header lies outside the archive"));
    }
    // The header and the name in one read; a name cut short by the end of the file
    // shows as a mismatch below.
    std::vector<std::uint8_t> h(kLocalSize + e.raw_name().size());
    auto got = file_->read_at(e.local_header_offset, h.data(), h.size());
    if (!got) return std::unexpected(read_error(got.error()));
    if (*got < kLocalSize) return std::unexpected(std::string("unexpected end of archive"));
    if (get32(h.data()) != kLocalSignature) return std::unexpected(std::string("local header not found"));
    const std::uint16_t flags = get16(h.data() + 6);
    const std::uint16_t method = get16(h.data() + 8);
    const std::size_t name_len = get16(h.data() + 26);
    const std::size_t extra_len = get16(h.data() + 28);
    if ((flags & kFlagEncrypted) != (e.flags & kFlagEncrypted)) {
        return std::unexpected(std::string("local header disagrees with the central directory (encryption)"));
    }
    if (method != e.method) {
        return std::unexpected(fmt::format(
            "local header disagrees with the central directory (method {} instead of {})", method, e.method));
    }
    if (name_len != e.raw_name().size()) {
        return std::unexpected(std::string("local header disagrees with the central directory (name)"));
    }
    if (*got != h.size()) return std::unexpected(std::string("unexpected end of archive"));
    if (!std::equal(e.raw_name().begin(), e.raw_name().end(), h.begin() + kLocalSize,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return std::unexpected(std::string("local header disagrees with the central directory (name)"));
    }
    if (auto known = check_method(e.method, e.compressed_size, e.uncompressed_size); !known) {
        return std::unexpected(known.error());
    }
    const std::uint64_t start = e.local_header_offset + kLocalSize + name_len + extra_len;
    // The extra field may not push the data into what follows it. Data running past
    // the end of the file shows when it is read.
    if (data_limits_[index] != kNoLimit && !fits(start, e.compressed_size, data_limits_[index])) {
        return std::unexpected(std::string("overlapping entries"));
    }
    return start;
}

std::expected<ZipEntryReader, std::string> ZipArchive::open_checked_entry(std::size_t index, std::uint64_t data_offset,
                                                                          Inflater inflater) const {
    const ZipEntryInfo& e = entries_.at(index);
    auto decoder = make_decoder(e.method, e.compressed_size, e.uncompressed_size,
                                RangeInput(file_.get(), data_offset, e.compressed_size), inflater);
    if (!decoder) return std::unexpected(decoder.error());
    return ZipEntryReader(std::move(*decoder), e.uncompressed_size, e.crc32);
}

std::expected<ZipEntryReader, std::string> ZipArchive::open_entry(std::size_t index, Inflater inflater) const {
    auto start = check_entry(index);
    if (!start) return std::unexpected(start.error());
    return open_checked_entry(index, *start, inflater);
}

}  // namespace kestro::archive
