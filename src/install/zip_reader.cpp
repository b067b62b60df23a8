// ZIP reader: end records, central directory, local headers, and the decoders of
// the methods that need no library beyond zlib (stored, Deflate, Deflate64).
#include "install/zip_reader.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <zlib.h>

#include "install/deflate64.hpp"
#include "install/zip_decoder.hpp"
#include "text/unicode_text.hpp"

namespace kestro::install {

namespace {

// Reads a ZIP archive from its end. ZipArchive::open finds the end record in the file's tail,
// takes the ZIP64 values where a locator precedes it, checks the bounds of the central directory
// and turns its records into ZipEntryInfo. open_entry then compares an entry's local header with
// that record through data_offset, builds a decoder limited to the compressed range and wraps it
// in a ZipEntryReader, which holds the output to the recorded size and CRC-32. Readers reach the
// file through a raw pointer, so it must stay alive while they are in use.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// These sizes cover the fixed part of each record only; names, extra fields and comments follow it
// and are measured by length fields inside it.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The comment's length is a 16-bit field, which bounds how far back open() has to search.
constexpr std::size_t kMaxCommentSize = 65535;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodAes = 99;
constexpr std::uint8_t kHostUnix = 3;

// ZIP numbers are little-endian and may sit at odd addresses, so they are put together byte by
// byte: 50 4B gives 0x4B50.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

// Code page 437, bytes 0x80 to 0xFF: the encoding of names not flagged UTF-8.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// ASCII bytes pass through unchanged, and the others are looked up and written as two or three
// UTF-8 bytes, so the result can be longer than the input.
std::string cp437_to_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const unsigned u = kCp437High[c - 0x80];
        // Below 0x800 two bytes are enough: 0x00E9 becomes C3 A9. Larger values take three: 0x2592
        // becomes E2 96 92.
        if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        }
        // The last byte has the same form in both cases, the low six bits behind the 10 prefix.
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
    return out;
}

// Reads exactly `size` bytes at `offset`; fewer is a truncated archive.
std::expected<void, std::string> read_exact(const platform::InputFile& file, std::uint64_t offset, std::uint8_t* data,
                                            std::size_t size) {
    auto got = file.read_at(offset, data, size);
    if (!got) return std::unexpected(read_error(got.error()));
    // The read is not repeated: a short count is taken as the end of the file.
    if (*got != size) return std::unexpected(std::string("unexpected end of archive"));
    return {};
}

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

}  // namespace

namespace {

// Stored bytes are already the output, so the end of the input range is also the end of the
// stream.
class StoredDecoder final : public Decoder {
public:
    explicit StoredDecoder(RangeInput input) : input_(input) {}
    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        return input_.read(data, size);
    }

private:
    RangeInput input_;
};

// Both values are padded to eight digits, so 0x1a2b prints as 00001a2b and the two can be compared
// by eye.
std::string crc_mismatch(std::uint32_t recorded, std::uint32_t computed) {
    return fmt::format("CRC-32 mismatch (recorded {:08x}, computed {:08x})", recorded, computed);
}

// Inflates block by block into the caller's buffer. zlib keeps a pointer from its state to zs_, so
// the object must not be moved or copied after init().
class InflateDecoder final : public Decoder {
public:
    explicit InflateDecoder(RangeInput input) : input_(input) {}
    ~InflateDecoder() override {
        // inflateEnd belongs only to a stream that inflateInit2 has set up; a decoder whose init()
        // failed has nothing to release.
        if (initialised_) inflateEnd(&zs_);
    }

    std::expected<void, std::string> init() {
        // The minus sign asks zlib for raw deflate data without its own header and checksum; the
        // entry's CRC-32 is checked by ZipEntryReader instead.
        if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start inflate"));
        initialised_ = true;
        return {};
    }

    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        // inflate must not be driven past its end marker, so every later call reports the end of
        // the stream.
        if (ended_) return 0;
        zs_.next_out = data;
        // zlib counts in uInt, which can be narrower than size_t. A larger request is cut to
        // UINT_MAX and the caller gets fewer bytes than it asked for.
        zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        const uInt wanted = zs_.avail_out;
        while (zs_.avail_out > 0) {
            // Unused input stays in zs_ between calls, since the output buffer can fill up in the
            // middle of a block. fill() leaves next and avail alone unless avail is 0.
            std::size_t avail = zs_.avail_in;
            const std::uint8_t* next = zs_.next_in;
            if (auto f = input_.fill(next, avail); !f) return std::unexpected(f.error());
            zs_.next_in = const_cast<Bytef*>(next);
            zs_.avail_in = static_cast<uInt>(avail);
            const int r = inflate(&zs_, Z_NO_FLUSH);
            // The end marker can come before the buffer is full; the count below then covers just
            // what was written, possibly 0.
            if (r == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // Being out of input is not enough to call the data truncated, as inflate may still
            // hold output to deliver. Only when it can make no progress either is the stream cut
            // short.
            if (r == Z_BUF_ERROR && zs_.avail_in == 0 && input_.done()) return std::unexpected(truncated());
            // Z_BUF_ERROR alone is not fatal, because the next turn can bring more input. Any
            // other status ends the entry, and msg may be null, hence the fallback text.
            if (r != Z_OK && r != Z_BUF_ERROR) {
                return std::unexpected(fmt::format("corrupt deflate data: {}", zs_.msg ? zs_.msg : "error"));
            }
        }
        return wanted - zs_.avail_out;
    }

private:
    BlockInput input_;
    z_stream zs_{};
    bool initialised_ = false;
    bool ended_ = false;
};

// Feeds Deflate64Decoder through a callback that captures this, so the adapter must keep its
// address; make_decoder creates it on the heap and hands on only the pointer.
class Deflate64Adapter final : public Decoder {
public:
    explicit Deflate64Adapter(RangeInput input)
        : input_(input), decoder_([this](std::uint8_t* data, std::size_t size) {
              auto n = input_.read(data, size);
              // Tells a failed read apart from bad data: read() passes the former on unchanged and
              // labels only the latter as corrupt.
              if (!n) source_failed_ = true;
              return n;
          }) {}
    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        auto n = decoder_.read(data, size);
        if (!n && !source_failed_) return std::unexpected(fmt::format("corrupt Deflate64 data: {}", n.error()));
        return n;
    }

private:
    RangeInput input_;
    bool source_failed_ = false;
    Deflate64Decoder decoder_;  // calls back into input_: declared after it
};

// Turns the outcome of a decoder's init() into the common return type. On failure the decoder is
// destroyed here, together with whatever it holds.
template <typename T>
std::expected<std::unique_ptr<Decoder>, std::string> started(std::unique_ptr<T> decoder,
                                                             std::expected<void, std::string> status) {
    if (!status) return std::unexpected(status.error());
    return std::unique_ptr<Decoder>(std::move(decoder));
}

// Picks the decoder by method; the returned object owns its copy of the input range. Nothing has
// been decompressed yet, so corrupt data shows up in the first reads.
std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(const ZipEntryInfo& e, RangeInput input) {
    switch (e.method) {
    case 0:
        // Stored data cannot change length, so unequal sizes mean a damaged record, and this is
        // found before any byte is handed out.
        if (e.compressed_size != e.uncompressed_size) {
            return std::unexpected(std::string("stored entry has different compressed and uncompressed sizes"));
        }
        return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(input));
    case 8: {
        auto d = std::make_unique<InflateDecoder>(input);
        // Kept apart from the call below because the order in which arguments are initialised is
        // not fixed: d could already be empty when init() is reached.
        auto s = d->init();
        return started(std::move(d), s);
    }
    case 9: return std::unique_ptr<Decoder>(std::make_unique<Deflate64Adapter>(input));
    case 12:
    case 14:
    case 93:
    case 95: return make_library_decoder(e, input);
    default: return std::unexpected(fmt::format("unsupported compression method {}", e.method));
    }
}

}  // namespace

// The upper byte of made_by names the host system, and only for Unix do the upper 16 bits of the
// attributes hold a mode. For example, made_by 0x031E with attributes 0x81A40000 gives 0x81A4,
// octal 100644. A Unix entry without a recorded mode gives 0, not an empty optional.
std::optional<std::uint32_t> ZipEntryInfo::unix_mode() const {
    if ((made_by >> 8) != kHostUnix) return std::nullopt;
    return external_attributes >> 16;
}

// size is the uncompressed size: left_ counts output still owed to the caller, not input.
ZipEntryReader::ZipEntryReader(std::unique_ptr<Decoder> decoder, std::uint64_t size, std::uint32_t crc32)
    : decoder_(std::move(decoder)), left_(size), expected_crc_(crc32) {}
// Defined here and not in the class because destroying the unique_ptr needs the complete Decoder
// type, which zip_decoder.hpp provides.
ZipEntryReader::~ZipEntryReader() = default;
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;

// Hands out decompressed data while keeping a running checksum. Earlier blocks reach the caller
// before the checksum is known, so an entry counts as good only once its last block, or a 0, has
// come back without error.
std::expected<std::size_t, std::string> ZipEntryReader::read(std::uint8_t* data, std::size_t size) {
    if (left_ == 0) {
        // Also reached at once by an empty entry, whose recorded checksum must be 0.
        if (crc_ != expected_crc_) return std::unexpected(crc_mismatch(expected_crc_, crc_));
        return 0;
    }
    if (size == 0) return 0;
    // Never asks for more than the recorded size still allows: with 10 bytes left and a 4096-byte
    // buffer, the decoder gets a limit of 10.
    auto n = decoder_->read(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
    if (!n) return std::unexpected(n.error());
    // left_ is above 0 here, so a decoder that has ended delivered too little. Passing its 0 on
    // would look like a complete entry.
    if (*n == 0) return std::unexpected(std::string("entry data is shorter than its recorded size"));
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, data, *n));
    left_ -= *n;
    // The last bytes are only handed out once the whole entry's checksum is known good.
    if (left_ == 0 && crc_ != expected_crc_) return std::unexpected(crc_mismatch(expected_crc_, crc_));
    return n;
}

std::expected<ZipArchive, std::string> ZipArchive::open(platform::InputFile file) {
    const std::uint64_t file_size = file.size();
    // Also guarantees that the tail holds at least one whole end record, so tail_size - kEndSize
    // below cannot wrap.
    if (file_size < kEndSize)
        return std::unexpected(std::string("not a zip archive (no end of central directory record)"));

    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
    // For a file of 100000 bytes the tail is 65557 bytes long and starts at 34443; a smaller file
    // is read whole.
    const std::uint64_t tail_start = file_size - tail_size;
    std::vector<std::uint8_t> tail(tail_size);
    if (auto r = read_exact(file, tail_start, tail.data(), tail_size); !r) return std::unexpected(r.error());
    std::optional<std::size_t> found;
    // Searches backwards from the last possible position. The test comes before the decrement, so
    // the unsigned index still visits 0 and then stops: a 22-byte tail checks i = 0 only.
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        // The signature can also turn up by chance, so the comment it announces has to fit. In a
        // 122-byte tail, a match at 90 may claim 10 comment bytes (90 + 22 + 10 = 122) but not 11.
        if (get32(&tail[i]) == kEndSignature && i + kEndSize + get16(&tail[i + 20]) <= tail_size) {
            found = i;
            break;
        }
    }
    if (!found) return std::unexpected(std::string("not a zip archive (no end of central directory record)"));
    const std::uint8_t* end = &tail[*found];
    const std::uint64_t end_pos = tail_start + *found;

    // The fields are held in 64 bits, wider than in the record, so that ZIP64 values can replace
    // them in place.
    std::uint64_t disk = get16(end + 4);
    std::uint64_t cd_disk = get16(end + 6);
    std::uint64_t entries_on_disk = get16(end + 8);
    std::uint64_t entries = get16(end + 10);
    std::uint64_t cd_size = get32(end + 12);
    std::uint64_t cd_offset = get32(end + 16);
    // The central directory ends where the next end record begins.
    std::uint64_t cd_end = end_pos;

    // A ZIP64 locator, if there is one, sits directly before the end record. Without its signature
    // the values read above stand as they are.
    if (end_pos >= kZip64LocatorSize) {
        std::array<std::uint8_t, kZip64LocatorSize> loc{};
        const std::uint64_t loc_pos = end_pos - kZip64LocatorSize;
        if (auto r = read_exact(file, loc_pos, loc.data(), loc.size()); !r) return std::unexpected(r.error());
        if (get32(loc.data()) == kZip64LocatorSignature) {
            const std::uint32_t record_disk = get32(loc.data() + 4);
            const std::uint64_t record_pos = get64(loc.data() + 8);
            const std::uint32_t disks = get32(loc.data() + 16);
            if (record_disk != 0 || disks > 1)
                return std::unexpected(std::string("multi-disk archives are not supported"));
            // The ZIP64 record has to end at or before the locator that points to it.
            if (!fits(record_pos, kZip64EndSize, loc_pos)) {
                return std::unexpected(std::string("ZIP64 end of central directory record lies outside the archive"));
            }
            std::array<std::uint8_t, kZip64EndSize> rec{};
            if (auto r = read_exact(file, record_pos, rec.data(), rec.size()); !r) return std::unexpected(r.error());
            if (get32(rec.data()) != kZip64EndSignature) {
                return std::unexpected(std::string("ZIP64 end of central directory record not found"));
            }
            // This size leaves out the record's first 12 bytes, the signature and the size field
            // itself, so the smallest valid value is 56 - 12 = 44. With the record at 1000 and the
            // locator at 1056, 44 is also the largest.
            const std::uint64_t record_size = get64(rec.data() + 4);
            if (record_size < kZip64EndSize - 12 || !fits(record_pos, 12, loc_pos) ||
                record_size > loc_pos - record_pos - 12) {
                return std::unexpected(std::string("ZIP64 end of central directory record has an invalid size"));
            }
            // The 32-bit fields either hold their "see ZIP64" marker or the same value.
            auto merge = [](std::uint64_t& field, std::uint64_t marker, std::uint64_t wide) {
                if (field == marker || field == wide) {
                    field = wide;
                    return true;
                }
                return false;
            };
            // An entry count of 0xFFFF with 70000 in the ZIP64 record becomes 70000, while 5
            // against 6 is refused. The chain stops at the first mismatch, leaving later fields
            // unmerged, which does no harm because open() then fails.
            const bool consistent =
                merge(disk, 0xFFFF, get32(rec.data() + 16)) && merge(cd_disk, 0xFFFF, get32(rec.data() + 20)) &&
                merge(entries_on_disk, 0xFFFF, get64(rec.data() + 24)) &&
                merge(entries, 0xFFFF, get64(rec.data() + 32)) && merge(cd_size, 0xFFFFFFFF, get64(rec.data() + 40)) &&
                merge(cd_offset, 0xFFFFFFFF, get64(rec.data() + 48));
            if (!consistent) {
                return std::unexpected(
                    std::string("ZIP64 end of central directory record disagrees with the end record"));
            }
            // With ZIP64 the directory must end before this record, not just before the ordinary
            // end record.
            cd_end = record_pos;
        }
    }
    // Tested after the merge, since a disk field may have held only its marker until then.
    if (disk != 0 || cd_disk != 0 || entries_on_disk != entries) {
        return std::unexpected(std::string("multi-disk archives are not supported"));
    }
    if (!fits(cd_offset, cd_size, cd_end))
        return std::unexpected(std::string("central directory lies outside the archive"));
    // Each record takes at least 46 bytes, so a 100-byte directory can hold two at most. This
    // keeps a false count from driving the reserve below; dividing avoids an overflow that
    // multiplying could cause.
    if (entries > cd_size / kCentralSize) {
        return std::unexpected(std::string("central directory is too small for its entry count"));
    }

    // Bounded by the file's size, which can still be more memory than there is.
    std::vector<std::uint8_t> cd;
    try {
        cd.resize(static_cast<std::size_t>(cd_size));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("central directory is too large to read"));
    }
    if (auto r = read_exact(file, cd_offset, cd.data(), cd.size()); !r) return std::unexpected(r.error());

    // The file moves into the archive here, so later reads have to go through the archive and not
    // through file.
    ZipArchive archive(std::move(file));
    archive.entries_.reserve(static_cast<std::size_t>(entries));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        // at never passes cd.size(), so the subtraction cannot wrap, and the length is tested
        // before the signature is read.
        if (cd.size() - at < kCentralSize || get32(&cd[at]) != kCentralSignature) {
            return std::unexpected(fmt::format("central directory record {} is damaged", i));
        }
        const std::uint8_t* h = &cd[at];
        const std::size_t name_len = get16(h + 28);
        const std::size_t extra_len = get16(h + 30);
        const std::size_t comment_len = get16(h + 32);
        // The three lengths add up to at most 196605, so the sum cannot overflow. Once it fits,
        // the name and the extra field can be read without further checks against cd.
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
        // Points into cd, so it is copied into raw_name before the entry leaves this function.
        const std::string_view raw(reinterpret_cast<const char*>(h + kCentralSize), name_len);

        std::optional<std::string> unicode_name;
        const std::uint8_t* x = h + kCentralSize + name_len;
        const std::uint8_t* x_end = x + extra_len;
        // Extra data is a row of blocks, each a 2-byte id and a 2-byte length before its content.
        // One to three bytes left at the end cannot form a header and are ignored.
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
                    // A field without its marker uses up no bytes. If only the compressed size is
                    // marked, the first 8 bytes belong to it, not to the uncompressed size.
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
            // Moves by the block's declared length, however much of it was used, so unknown ids
            // are skipped too.
            x += len;
        }
        // Has to wait for the extra fields, as a start disk of 0xFFFF may be replaced by the ZIP64
        // value.
        if (start_disk != 0) return std::unexpected(std::string("multi-disk archives are not supported"));

        // The undecoded bytes are kept because data_offset compares them with the name in the
        // local header.
        e.raw_name.assign(raw);
        // The flag wins over the Unicode extra field, and code page 437 is the last resort.
        if (e.flags & kFlagUtf8) {
            e.name = text::lossy_utf8(raw);
        } else if (unicode_name) {
            e.name = text::lossy_utf8(*unicode_name);
        } else {
            e.name = cp437_to_utf8(raw);
        }
        archive.entries_.push_back(std::move(e));
        at += kCentralSize + name_len + extra_len + comment_len;
    }
    return archive;
}

// Finds where an entry's data begins. The local header's own extra length is used, as it may
// differ from the central one: a header at 1000 with an 8-byte name and 20 extra bytes puts the
// data at 1000 + 30 + 8 + 20 = 1058. An index out of range throws from at() instead of returning
// an error.
std::expected<std::uint64_t, std::string> ZipArchive::data_offset(std::size_t index) const {
    const ZipEntryInfo& e = entries_.at(index);
    const std::uint64_t file_size = file_->size();
    if (!fits(e.local_header_offset, kLocalSize, file_size)) {
        return std::unexpected(std::string("local header lies outside the archive"));
    }
    std::array<std::uint8_t, kLocalSize> h{};
    if (auto r = read_exact(*file_, e.local_header_offset, h.data(), h.size()); !r) return std::unexpected(r.error());
    if (get32(h.data()) != kLocalSignature) return std::unexpected(std::string("local header not found"));
    const std::uint16_t flags = get16(h.data() + 6);
    const std::uint16_t method = get16(h.data() + 8);
    const std::size_t name_len = get16(h.data() + 26);
    const std::size_t extra_len = get16(h.data() + 28);
    // Only the encryption bit is compared; other flags may differ between the two headers.
    if ((flags & kFlagEncrypted) != (e.flags & kFlagEncrypted)) {
        return std::unexpected(std::string("local header disagrees with the central directory (encryption)"));
    }
    if (method != e.method) {
        return std::unexpected(fmt::format(
            "local header disagrees with the central directory (method {} instead of {})", method, e.method));
    }
    // Comparing lengths first avoids reading a name that cannot match.
    if (name_len != e.raw_name.size()) {
        return std::unexpected(std::string("local header disagrees with the central directory (name)"));
    }
    std::string name(name_len, '\0');
    if (auto r = read_exact(*file_, e.local_header_offset + kLocalSize, reinterpret_cast<std::uint8_t*>(name.data()),
                            name.size());
        !r) {
        return std::unexpected(r.error());
    }
    if (name != e.raw_name)
        return std::unexpected(std::string("local header disagrees with the central directory (name)"));
    // Data running past the end of the file shows when it is read.
    return e.local_header_offset + kLocalSize + name_len + extra_len;
}

// Prepares an entry for reading. Each call builds its own decoder and position, so one entry can
// be opened more than once.
std::expected<ZipEntryReader, std::string> ZipArchive::open_entry(std::size_t index) const {
    const ZipEntryInfo& e = entries_.at(index);
    // Checked before any reading, so an encrypted entry gets this message and not one about an
    // unknown method or corrupt data.
    if ((e.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || e.method == kMethodAes) {
        return std::unexpected(std::string("entry is encrypted, and no password is available"));
    }
    auto start = data_offset(index);
    if (!start) return std::unexpected(start.error());
    // The range is limited to the compressed size, which keeps a decoder from running on into the
    // next entry.
    auto decoder = make_decoder(e, RangeInput(file_.get(), *start, e.compressed_size));
    if (!decoder) return std::unexpected(decoder.error());
    return ZipEntryReader(std::move(*decoder), e.uncompressed_size, e.crc32);
}

}  // namespace kestro::install
