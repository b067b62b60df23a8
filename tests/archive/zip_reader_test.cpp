// ZIP reader: every method byte-identical, ZIP64, names, and damaged or hostile archives.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/zip_reader.hpp"
#include "support/test_support.hpp"
#include "zip_fixtures.hpp"

namespace kestro::archive {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Both failures, a file that cannot be opened and bytes that are no usable archive, come back as
// the same kind of error text. The file is moved into the archive, so the returned ZipArchive is
// its only owner here.
std::expected<ZipArchive, std::string> open_zip(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(file.error());
    return ZipArchive::open(std::move(*file));
}

// Reads until a read returns 0 bytes, which marks the end of the entry. An error in opening or in
// a later read replaces the whole result, so a caller never sees partial output and cannot tell
// which of the two steps failed. The chunk only changes how often the reader is called: with 1, it
// must carry its state across every single byte.
std::expected<std::string, std::string> read_entry(const ZipArchive& zip, std::size_t index, std::size_t chunk = 8192,
                                                   Inflater inflater = default_inflater()) {
    auto reader = zip.open_entry(index, inflater);
    if (!reader) return std::unexpected(reader.error());
    std::string out;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        auto n = reader->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

// Gives the first entry with exactly this decoded name; a later duplicate is not found. Callers
// must check the result before using it as an index.
std::optional<std::size_t> find_entry(const ZipArchive& zip, const std::string& name) {
    for (std::size_t i = 0; i < zip.size(); ++i) {
        if (zip.entry(i).name == name) return i;
    }
    return std::nullopt;
}

// Overwrites two bytes in place, low byte first as ZIP stores its numbers, so 0x6400 becomes 00
// 64. There is no bounds check. On a 4-byte field it changes just one half: the low half at the
// field's offset, the high half at offset + 2.
void put16(std::string& bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>(v >> 8);
}

// Starts at the highest byte and shifts down to the lowest, so 50 4B 01 02 gives 0x02014b50. The
// cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise set all the
// higher bits.
std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The fixtures carry no archive comment: the end record is the last 22 bytes.
std::size_t end_record(const std::string& bytes) { return bytes.size() - 22; }

TEST(ZipReader, ReadsEveryMethodByteIdentical) {
    // Maps the name inside the archive to the file under content/, where the folder path is
    // flattened into the name.
    const std::map<std::string, std::string> expected = {{"text.txt", "text.txt"},
                                                         {"dir/sub/data.bin", "dir_sub_data.bin"},
                                                         {"empty.txt", "empty.txt"},
                                                         {"long.bin", "long.bin"}};
    struct Case {
        const char* fixture;
        std::uint16_t method;
    };
    const Case cases[] = {{"stored.zip", 0}, {"deflate.zip", 8}, {"deflate64.zip", 9}, {"bzip2.zip", 12},
                          {"lzma.zip", 14},  {"xz.zip", 95},     {"zstd.zip", 93}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto zip = open_zip(zip_fixture(c.fixture));
        ASSERT_TRUE(zip) << zip.error();
        const auto text = find_entry(*zip, "text.txt");
        ASSERT_TRUE(text);
        // Comparing bytes alone would also pass for a fixture packed with another method, so the
        // method is pinned on text.txt.
        EXPECT_EQ(zip->entry(*text).method, c.method);
        std::size_t files = 0;
        for (std::size_t i = 0; i < zip->size(); ++i) {
            const auto it = expected.find(zip->entry(i).name);
            // Entries outside the map, such as the folder entry "dir/", have no content file to
            // compare with.
            if (it == expected.end()) continue;
            SCOPED_TRACE(it->first);
            ++files;
            const std::string want = content(it->second);
            // Tiny reads cross every internal buffer boundary of the decoders.
            for (std::size_t chunk : {std::size_t{8192}, std::size_t{1}}) {
                auto got = read_entry(*zip, i, chunk);
                ASSERT_TRUE(got) << got.error();
                // EXPECT_EQ would print both contents in full on a mismatch.
                EXPECT_TRUE(*got == want) << "chunk " << chunk;
            }
        }
        // Keeps the loop from passing because no name matched. Three of the four names are enough,
        // so a fixture may lack one of them.
        EXPECT_GE(files, 3u);
    }
}

const char* name_of(Inflater inflater) { return inflater == Inflater::isal ? "ISA-L" : "zlib"; }

// Each inflater this build has decodes the same archives to the same bytes, and damaged
// ones to the same outcome: the texts agree except for the decoder's own detail.
TEST(ZipReader, EveryInflaterDecodesTheSameArchivesAlike) {
    const std::string deflate = test::read_file(zip_fixture("deflate.zip"));
    std::string cut = deflate;  // text.txt's data stops a third of the way in
    // The end record holds the offset of the central directory at byte 16. Record 0 starts there,
    // and its local header starts at byte 0 of the archive.
    const std::size_t central = get32(deflate, end_record(deflate) + 16);
    // The compressed size is at 18 in a local header and at 20 in a central record. Both get the
    // same value, so the two headers still agree and the decoder itself has to notice the missing
    // data.
    put16(cut, 18, 800);
    put16(cut, central + 20, 800);
    std::string garbled = deflate;  // a block of type 3, which does not exist
    // The first data byte: a 30-byte local header plus the 8 bytes of "text.txt". In 0xFF, bit 0
    // marks the last block and bits 1 and 2 give the type, 3.
    garbled[38] = static_cast<char>(0xFF);
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t entry;
        std::string want;  // the bytes, or the start of the error text
        bool fails;
    };
    // Entries are picked by index, so these numbers depend on the order in which the fixtures were
    // packed.
    const Case cases[] = {
        {"text", deflate, 0, content("text.txt"), false},
        {"binary", deflate, 2, content("dir_sub_data.bin"), false},
        {"empty", deflate, 3, "", false},
        {"ZIP64", test::read_file(zip_fixture("zip64.zip")), 0, content("text.txt"), false},
        {"CRC", test::read_file(zip_fixture("bad-crc.zip")), 1, "CRC-32 mismatch", true},
        {"cut short", cut, 0, "compressed data ends early", true},
        {"garbled", garbled, 0, "corrupt deflate data: ", true},
    };
    TempDir dir;
    for (const Inflater inflater : available_inflaters()) {
        SCOPED_TRACE(name_of(inflater));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            test::write_file(dir / "case.zip", c.bytes);
            auto zip = open_zip(dir / "case.zip");
            ASSERT_TRUE(zip) << zip.error();
            for (std::size_t chunk : {std::size_t{65536}, std::size_t{1}}) {
                auto got = read_entry(*zip, c.entry, chunk, inflater);
                if (c.fails) {
                    ASSERT_FALSE(got);
                    // rfind with position 0 can only match at the start, so this tests a prefix;
                    // the text after it may differ between decoders.
                    EXPECT_EQ(got.error().rfind(c.want, 0), 0u) << got.error();
                } else {
                    ASSERT_TRUE(got) << got.error();
                    EXPECT_TRUE(*got == c.want) << "chunk " << chunk;
                }
            }
        }
    }

    // Damage anywhere in the entries' data: every inflater succeeds with the same bytes or fails.
    const auto inflaters = available_inflaters();
    // Starts right after the first local header's fixed part and stops before the central
    // directory. The range also covers later local headers, so some damage hits names and sizes
    // rather than compressed data. XOR with a non-zero value changes the byte every time.
    for (std::size_t at = 30; at < central; at += 19) {
        std::string bytes = deflate;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        test::write_file(dir / "damaged.zip", bytes);
        auto zip = open_zip(dir / "damaged.zip");
        if (!zip) continue;
        for (std::size_t i = 0; i < zip->size(); ++i) {
            // The first inflater is the reference, so the list must not be empty. With just one in
            // the build, the loop compares it with itself.
            const auto first = read_entry(*zip, i, 65536, inflaters.front());
            for (const Inflater other : inflaters) {
                const auto got = read_entry(*zip, i, 65536, other);
                // Only success or failure has to agree here; the error texts are not compared.
                ASSERT_EQ(got.has_value(), first.has_value()) << "offset " << at << ", " << name_of(other);
                if (got) {
                    EXPECT_TRUE(*got == *first) << "offset " << at;
                }
            }
        }
    }
}

TEST(ZipReader, Deflate64FixtureMatchesFurtherBackThan32KiB) {
    auto zip = open_zip(zip_fixture("deflate64.zip"));
    ASSERT_TRUE(zip) << zip.error();
    const auto i = find_entry(*zip, "long.bin");
    ASSERT_TRUE(i);
    // Two copies of 33 KiB of random bytes: only a match 33 KiB back can shrink them.
    EXPECT_EQ(zip->entry(*i).method, 9);
    // One copy is 33,792 bytes and two are 67,584. Random bytes do not shrink by themselves, so a
    // size under 40,000 means the second copy is stored as matches, beyond the 32,768 bytes that
    // plain deflate can reach back.
    EXPECT_LT(zip->entry(*i).compressed_size, 40000u);
    auto got = read_entry(*zip, *i);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == content("long.bin"));
}

TEST(ZipReader, ReadsZip64Records) {
    auto zip = open_zip(zip_fixture("zip64.zip"));
    ASSERT_TRUE(zip) << zip.error();
    // Must stop the test on failure, since entries 0 and 1 are indexed next.
    ASSERT_EQ(zip->size(), 2u);
    EXPECT_EQ(zip->entry(0).name, "big-one.txt");
    EXPECT_EQ(zip->entry(0).uncompressed_size, 17027u);
    EXPECT_EQ(zip->entry(1).name, "big-two.bin");
    EXPECT_GT(zip->entry(1).local_header_offset, 0u);
    auto one = read_entry(*zip, 0);
    auto two = read_entry(*zip, 1);
    ASSERT_TRUE(one) << one.error();
    ASSERT_TRUE(two) << two.error();
    EXPECT_TRUE(*one == content("text.txt"));
    EXPECT_TRUE(*two == content("dir_sub_data.bin"));
}

TEST(ZipReader, DecodesNamesFromCodePage437UnlessFlaggedUtf8) {
    TempDir dir;
    std::string bytes = test::read_file(zip_fixture("paths.zip"));
    // "after.txt" is its local header's name, its content, and its central record's name.
    std::vector<std::size_t> at;
    for (std::size_t p = bytes.find("after.txt"); p != std::string::npos; p = bytes.find("after.txt", p + 1)) {
        at.push_back(p);
    }
    // The steps below rely on this order: at[0] is the local name, at[1] the content, at[2] the
    // central name.
    ASSERT_EQ(at.size(), 3u);
    // The content stays as it was, so its CRC-32 still holds. Both names are changed, because
    // open_entry refuses an entry whose two names differ. One byte replaces one byte, so no length
    // or offset moves.
    at.erase(at.begin() + 1);
    for (std::size_t p : at) bytes[p] = static_cast<char>(0x81);
    test::write_file(dir / "cp437.zip", bytes);
    auto zip = open_zip(dir / "cp437.zip");
    ASSERT_TRUE(zip) << zip.error();
    // The literal is split because a hex escape takes in every hex digit that follows, and the "f"
    // of "fter" is one.
    auto i = find_entry(*zip,
                        "\xC3\xBC"
                        "fter.txt");  // 0x81 is u-umlaut
    ASSERT_TRUE(i);
    EXPECT_TRUE(zip->open_entry(*i));

    // Flagged UTF-8 (bit 11 in the central record): the invalid byte becomes U+FFFD.
    const std::size_t central = at[1] - 46;
    ASSERT_EQ(get32(bytes, central), 0x02014b50u);
    // The flags are the two bytes at 8 and 9, low byte first, so bit 11 is bit 3 of the second
    // byte, 0x08. The local header's flags stay as they were: the central record decides how the
    // listed name is decoded.
    bytes[central + 9] = static_cast<char>(bytes[central + 9] | 0x08);
    test::write_file(dir / "utf8.zip", bytes);
    zip = open_zip(dir / "utf8.zip");
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_TRUE(find_entry(*zip,
                           "\xEF\xBF\xBD"
                           "fter.txt"));
}

TEST(ZipReader, RefusesArchivesWhoseDirectoryCannotBeRead) {
    const std::string stored = test::read_file(zip_fixture("stored.zip"));
    const std::string zip64 = test::read_file(zip_fixture("zip64.zip"));
    const std::size_t end = end_record(stored);
    std::string too_many = stored;
    // The entry counts for this disk and for the whole archive are kept equal. 0xFFF0 is 65,520,
    // just below the 0xFFFF that refers to a ZIP64 record; at 46 bytes or more each, the records
    // would need about 3 MB.
    put16(too_many, end + 8, 0xFFF0);
    put16(too_many, end + 10, 0xFFF0);
    std::string outside = stored;
    // This is the high half of the 4-byte offset at 16, so the offset becomes at least 0x7FFF0000,
    // close to 2 GiB.
    put16(outside, end + 18, 0x7FFF);  // central directory offset far past the end
    std::string bad_locator = zip64;
    // The 20-byte ZIP64 locator sits right before the end record and holds the ZIP64 record's
    // offset at its byte 8.
    put16(bad_locator, end_record(zip64) - 20 + 8, 0x0003);  // ZIP64 record offset moved
    std::string mismatch = zip64;
    // The fixture has 2 entries. As 7 is not the 0xFFFF placeholder, it counts as a real value and
    // must match the ZIP64 record.
    put16(mismatch, end_record(zip64) + 10, 7);  // 7 entries, unlike the ZIP64 record

    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"truncated", test::read_file(zip_fixture("truncated.zip")),
         "not a zip archive (no end of central directory record)"},
        {"empty file", "", "not a zip archive (no end of central directory record)"},
        {"plain text", std::string(5000, 'x'), "not a zip archive (no end of central directory record)"},
        {"multi-disk", test::read_file(zip_fixture("multi-disk.zip")), "multi-disk archives are not supported"},
        {"entry count", too_many, "central directory is too small for its entry count"},
        {"directory offset", outside, "central directory lies outside the archive"},
        {"ZIP64 locator", bad_locator, "ZIP64 end of central directory record not found"},
        {"ZIP64 disagreement", mismatch, "ZIP64 end of central directory record disagrees with the end record"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(dir / "case.zip", c.bytes);
        auto zip = open_zip(dir / "case.zip");
        ASSERT_FALSE(zip);
        // The whole text is compared, so a case refused by some other check than the intended one
        // fails.
        EXPECT_EQ(zip.error(), c.error);
    }
}

TEST(ZipReader, RefusesEntriesItCannotOpen) {
    auto encrypted = open_zip(zip_fixture("encrypted.zip"));
    ASSERT_TRUE(encrypted) << encrypted.error();
    // Encryption is refused entry by entry: the archive opens, and its first three entries stay
    // usable.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(encrypted->open_entry(i)) << i;
    auto e3 = encrypted->open_entry(3);
    ASSERT_FALSE(e3);
    EXPECT_EQ(e3.error(), "entry is encrypted, and no password is available");

    auto mismatch = open_zip(zip_fixture("local-mismatch.zip"));
    // Opening the archive succeeds, as the name in the local header is only compared once the
    // entry is opened.
    ASSERT_TRUE(mismatch) << mismatch.error();
    auto m0 = mismatch->open_entry(0);
    ASSERT_FALSE(m0);
    EXPECT_EQ(m0.error(), "local header disagrees with the central directory (name)");

    // Method 98 in both headers of the first entry.
    std::string bytes = test::read_file(zip_fixture("stored.zip"));
    const std::size_t central = get32(bytes, end_record(bytes) + 16);
    // The method is at 8 in the local header and at 10 in the central record. Changing just one
    // would make the headers disagree, which is a different error.
    put16(bytes, 8, 98);
    put16(bytes, central + 10, 98);
    TempDir dir;
    test::write_file(dir / "method.zip", bytes);
    auto unknown = open_zip(dir / "method.zip");
    ASSERT_TRUE(unknown) << unknown.error();
    auto u0 = unknown->open_entry(0);
    ASSERT_FALSE(u0);
    EXPECT_EQ(u0.error(), "unsupported compression method 98");
}

// Central records that share bytes would let a small archive write without bound.
TEST(ZipReader, RefusesEntriesWhoseBytesOverlap) {
    const std::string stored = test::read_file(zip_fixture("stored.zip"));
    const std::size_t central = get32(stored, end_record(stored) + 16);
    // Central record 1 ("dir/", 4-byte name) follows record 0 (46 + 8 bytes).
    const std::size_t record1 = central + 46 + 8;
    std::string shared = stored;
    // Byte 42 of a central record is the offset of its local header; entry 0's is at 0.
    put16(shared, record1 + 42, 0);  // entry 1's local header moved onto entry 0's
    std::string into_directory = stored;
    // 0x6400 is 25,600, more than the 17,027 + 7,924 = 24,951 bytes of data in all the entries
    // together, so the range must reach past entry 0. Both sizes are set because a stored entry's
    // are equal. The local header keeps its old sizes: the overlap is found from the central
    // records, when the archive is opened.
    put16(into_directory, central + 20, 0x6400);  // entry 0's data now runs over the others
    put16(into_directory, central + 24, 0x6400);
    TempDir dir;
    for (const auto& [what, bytes] :
         {std::pair{"shared local header", shared}, {"data over the others", into_directory}}) {
        SCOPED_TRACE(what);
        test::write_file(dir / "case.zip", bytes);
        auto zip = open_zip(dir / "case.zip");
        ASSERT_FALSE(zip);
        EXPECT_EQ(zip.error(), "overlapping entries");
    }

    // A local extra field (unknown to the directory) that pushes entry 0's data into entry 1.
    std::string pushed = stored;
    // Byte 28 of the local header is the length of its extra field. A length of 40 moves the start
    // of the data from 38 to 78, and its end by the same 40 bytes. The central directory does not
    // show this, so the archive still opens and the overlap appears in open_entry.
    put16(pushed, 28, 40);
    test::write_file(dir / "pushed.zip", pushed);
    auto zip = open_zip(dir / "pushed.zip");
    ASSERT_TRUE(zip) << zip.error();
    auto e0 = zip->open_entry(0);
    ASSERT_FALSE(e0);
    EXPECT_EQ(e0.error(), "overlapping entries");
    // Just the entry with the moved data is refused; others in the same archive still open.
    EXPECT_TRUE(zip->open_entry(2));

    auto whole = open_zip(zip_fixture("stored.zip"));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->total_uncompressed_size(), 17027u + 7924u);
}

TEST(ZipReader, ChecksEachEntrysDataAsItIsRead) {
    auto bad = open_zip(zip_fixture("bad-crc.zip"));
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_TRUE(read_entry(*bad, 0));
    auto crc = read_entry(*bad, 1);
    ASSERT_FALSE(crc);
    // The text goes on after this prefix, so only its start is compared.
    EXPECT_EQ(crc.error().rfind("CRC-32 mismatch", 0), 0u) << crc.error();

    auto short_data = open_zip(zip_fixture("short-data.zip"));
    ASSERT_TRUE(short_data) << short_data.error();
    auto s0 = read_entry(*short_data, 0);
    ASSERT_FALSE(s0);
    EXPECT_EQ(s0.error(), "entry data runs past the end of the archive");
}

// Damaged archives must fail cleanly: no crash, no read or write out of bounds (the
// sanitizer build watches), and never more output than the entry records.
TEST(ZipReader, SurvivesSingleByteDamageAnywhere) {
    TempDir dir;
    // The fixed seed gives the same offsets on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    int opened = 0;
    struct Case {
        const char* fixture;
        bool directory;  // damage every byte of the directory and end records too
    };
    const Case cases[] = {{"deflate.zip", true}, {"deflate64.zip", true}, {"zip64.zip", true}, {"bzip2.zip", false},
                          {"lzma.zip", false},   {"xz.zip", false},       {"zstd.zip", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string original = test::read_file(zip_fixture(c.fixture));
        const std::size_t tail = std::min<std::size_t>(original.size(), 300);
        std::vector<std::pair<std::size_t, std::uint8_t>> damage;
        if (c.directory) {
            // 0xFF inverts the byte and 0x01 changes it by one: a count of 4 becomes 251 or 5, one
            // far off and one barely wrong.
            for (std::size_t p = original.size() - tail; p < original.size(); ++p) {
                damage.emplace_back(p, 0xFF);
                damage.emplace_back(p, 0x01);
            }
        }
        // Picks offsets before the tail, possibly the same one twice. Each fixture must be longer
        // than 300 bytes, or the modulo would divide by zero.
        for (int k = 0; k < 80; ++k) damage.emplace_back(rng() % (original.size() - tail), 0xFF);
        for (const auto& [at, flip] : damage) {
            std::string bytes = original;
            bytes[at] = static_cast<char>(bytes[at] ^ flip);
            test::write_file(dir / "damaged.zip", bytes);
            auto zip = open_zip(dir / "damaged.zip");
            // Refusing the archive, or below an entry or a read, is a valid outcome; only too much
            // output fails the test.
            if (!zip) continue;
            ++opened;
            for (std::size_t i = 0; i < zip->size(); ++i) {
                auto reader = zip->open_entry(i);
                if (!reader) continue;
                std::vector<std::uint8_t> buffer(8192);
                std::uint64_t total = 0;
                // The first 32 KiB of each entry are enough to meet the damage.
                while (total < 32768) {
                    auto n = reader->read(buffer.data(), buffer.size());
                    if (!n || *n == 0) break;
                    total += *n;
                }
                // The limit is the size as the damaged archive records it, not the fixture's true
                // size, since the damage may have changed that field.
                ASSERT_LE(total, zip->entry(i).uncompressed_size) << "offset " << at;
            }
        }
    }
    // Without this, the test would pass even if every damaged archive were refused at opening and
    // no decoder ever ran.
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace kestro::archive
