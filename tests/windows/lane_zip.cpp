// ZIP archives written for the tests: local headers, data, the central directory.
#include "lane_zip.hpp"

#include <zlib.h>

namespace kestro::test {

namespace {

// Builds a ZIP archive in memory, with multi-byte numbers written low byte first through the two
// put functions. For each entry the local header and body go to the output while a matching
// central record collects in a second string, which is appended after the last body and closed by
// the end record. Sizes and offsets are 32 bits and the entry count 16, so archives must stay
// within those limits.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string deflate_raw(const std::string& data) {
    z_stream zs{};
    // Negative window bits give a raw deflate stream without the zlib header and checksum, as ZIP
    // requires.
    deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound reserves the worst case, so one Z_FINISH call can complete the stream;
    // total_out then gives the real length.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

std::string zip_of(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const ZipEntry& e : entries) {
        const std::string body = e.method == 8 ? deflate_raw(e.data) : e.data;
        // The checksum covers the uncompressed data, whatever the method.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // Taken before the local header is appended, since the central record must point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        // One writer for both headers keeps their shared fields equal. The fixed part is 30 bytes
        // locally and 46 centrally.
        auto header = [&](std::string& to, bool local) {
            put32(to, local ? 0x04034b50 : 0x02014b50);
            if (!local) put16(to, 20);
            put16(to, 20);
            // Bit 11 marks the name as UTF-8.
            put16(to, 0x0800);
            put16(to, e.method);
            put32(to, 0);
            put32(to, crc);
            put32(to, static_cast<std::uint32_t>(body.size()));
            put32(to, static_cast<std::uint32_t>(e.data.size()));
            put16(to, static_cast<std::uint32_t>(e.name.size()));
            put16(to, 0);
            if (!local) {
                put16(to, 0);
                put16(to, 0);
                put16(to, 0);
                put32(to, 0);
                put32(to, offset);
            }
            to += e.name;
        };
        header(out, true);
        out += body;
        header(central, false);
    }
    // For one stored entry "a.txt" holding "packed", this is 30 + 5 + 6 = 41, and the central
    // directory takes 46 + 5 = 51 bytes.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    // Two 16-bit disk numbers, both zero, written as one 32-bit value.
    put32(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace kestro::test
