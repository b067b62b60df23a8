// Writes the ZIP records field by field, little-endian.
#include "support/zip_builder.hpp"

#include <stdexcept>

#include <zlib.h>

namespace kestro::test {

namespace {

// Builds ZIP archives as byte strings. stored_item and deflated_item turn content into a ZipItem
// with its checksum and sizes, and zip_bytes writes the items' fields as they stand, so a test can
// alter an item in between to get an archive whose headers disagree with its data. zip_of runs
// both steps for a list of files.
void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
    // Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04. Bits above the 32nd are
    // dropped.
    put16(out, static_cast<unsigned>(v & 0xFFFF));
    put16(out, static_cast<unsigned>((v >> 16) & 0xFFFF));
}

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace

ZipItem stored_item(std::string name, const std::string& data) {
    return {std::move(name), data, 0, crc_of(data), data.size()};
}

ZipItem deflated_item(std::string name, const std::string& data) {
    z_stream zs{};
    // Negative window bits make zlib write a raw Deflate stream without its own header and
    // checksum, which is what a ZIP entry holds.
    if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
    // complete the stream; the string is cut to the real length afterwards.
    std::string body(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(body.data());
    zs.avail_out = static_cast<uInt>(body.size());
    const int r = deflate(&zs, Z_FINISH);
    body.resize(zs.total_out);
    deflateEnd(&zs);
    if (r != Z_STREAM_END) throw std::runtime_error("deflate");
    return {std::move(name), std::move(body), 8, crc_of(data), data.size()};
}

std::string zip_bytes(const std::vector<ZipItem>& items) {
    std::string out, central;
    for (const ZipItem& e : items) {
        // Taken before the local header is written, because the central directory entry must point
        // at that header's first byte.
        const std::uint64_t offset = out.size();
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0);  // time and date
        put32(out, e.crc32);
        put32(out, e.body.size());
        put32(out, e.size);
        put16(out, static_cast<unsigned>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.body;

        put32(central, 0x02014b50);
        // The high byte 3 names Unix as the maker, which makes readers take the upper 16 bits of
        // the external attributes as a file mode.
        put16(central, (3 << 8) | 20);
        put16(central, 20);
        put16(central, e.flags);
        put16(central, e.method);
        put32(central, 0);
        put32(central, e.crc32);
        put32(central, e.body.size());
        put32(central, e.size);
        put16(central, static_cast<unsigned>(e.name.size()));
        put32(central, 0);  // extra and comment lengths
        put32(central, 0);  // disk and internal attributes
        // Octal 0100644 is a regular file with mode 0644, shifted into the upper half of the
        // external attributes.
        put32(central, std::uint64_t{0100644} << 16);
        put32(central, offset);
        central += e.name;
    }
    // The directory starts where the last entry's data ends; with no items that is offset 0.
    const std::uint64_t cd_offset = out.size();
    out += central;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, static_cast<unsigned>(items.size()));
    put16(out, static_cast<unsigned>(items.size()));
    put32(out, central.size());
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipItem> items;
    for (const auto& [name, content] : files) {
        items.push_back(deflated_item(name, content));
        items.back().flags = 0x0800;  // the name is UTF-8
    }
    return zip_bytes(items);
}

}  // namespace kestro::test
