// Archive extraction: kind selection, ZIP entries on disk, the path rule, failure
// texts, and tar.gz unpacking that keeps every entry inside the destination.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include "archive/extract.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"
#include "text/byte_size.hpp"
#include "zip_fixtures.hpp"

namespace kestro::archive {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// rfind with position 0 can match only at the start, so it does not scan the rest of the text. The
// tests use it where a message ends in wording or numbers that they do not fix.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Every path below root, relative, directories with a trailing slash; links not followed.
std::set<std::string> tree(const fs::path& root) {
    // A set, because directory iteration has no defined order.
    std::set<std::string> out;
    // By default the iterator lists a link to a directory but does not descend into it.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // is_directory() follows links, so without the second test a link to a directory would be
        // listed as a directory.
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.insert(rel);
    }
    return out;
}

TEST(ExtractArchive, ChoosesTheKindFromTheLowerCasedPath) {
    TempDir dir;
    const fs::path dest = dir / "out";
    // None of these files exist: the open failure shows which reader was chosen.
    struct Case {
        const char* path;
        const char* message;
        // True compares the whole message; false compares its start, since the reason for the
        // failed open follows it.
        bool exact;
    };
    // The messages repeat each path in its own spelling, so lower-casing may serve only for the
    // choice. The unknown ones show that the dot is needed ("zip"), that the ending must be whole
    // ("a.zi"), and that it must come last ("a.ZIP.part").
    const Case cases[] = {
        {"C:\\Temp\\ARCHIVE.ZIP", "Failed to open zip C:\\Temp\\ARCHIVE.ZIP: ", false},
        {"release.TGZ", "Failed to open tar.gz release.TGZ: ", false},
        {"Release.Tar.Gz", "Failed to open tar.gz Release.Tar.Gz: ", false},
        {"\xC3\x84RCHIV.Zip", "Failed to open zip \xC3\x84RCHIV.Zip: ", false},
        {"release.tar.bz2", "Unknown archive format: release.tar.bz2 (expected .zip, .tar.gz, or .tgz)", true},
        {"zip", "Unknown archive format: zip (expected .zip, .tar.gz, or .tgz)", true},
        {"a.zi", "Unknown archive format: a.zi (expected .zip, .tar.gz, or .tgz)", true},
        {"a.ZIP.part", "Unknown archive format: a.ZIP.part (expected .zip, .tar.gz, or .tgz)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = extract_archive(c.path, dest);
        ASSERT_FALSE(result);
        if (c.exact) {
            EXPECT_EQ(result.error(), c.message);
        } else {
            EXPECT_TRUE(starts_with(result.error(), c.message)) << result.error();
        }
    }
    // Neither a failed open nor an unknown format may leave a destination directory behind.
    EXPECT_FALSE(fs::exists(dest));
}

TEST(ExtractZip, ExtractsEveryMethodByteIdentical) {
    // The tree that these fixtures share; deflate64.zip adds long.bin, which is put in below.
    const std::set<std::string> layout = {"text.txt", "dir/", "dir/sub/", "dir/sub/data.bin", "empty.txt"};
    for (const char* fixture :
         {"stored.zip", "deflate.zip", "deflate64.zip", "bzip2.zip", "lzma.zip", "xz.zip", "zstd.zip"}) {
        // 0 is only a marker here: it selects extract_archive, which is called without a thread
        // count, while 4 goes to extract_zip directly.
        for (unsigned threads : {0u, 4u}) {
            SCOPED_TRACE(fixture);
            SCOPED_TRACE(threads);
            TempDir dir;
            const fs::path dest = dir / "deep" / "dest";  // missing ancestors are created
            auto result = threads == 0 ? extract_archive(zip_fixture(fixture), dest)
                                       : extract_zip(zip_fixture(fixture), dest, threads);
            ASSERT_TRUE(result) << result.error();
            std::set<std::string> want = layout;
            if (std::string(fixture) == "deflate64.zip") want.insert("long.bin");
            EXPECT_EQ(tree(dest), want);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents in full.
            EXPECT_TRUE(test::read_file(dest / "text.txt") == content("text.txt"));
            EXPECT_TRUE(test::read_file(dest / "dir/sub/data.bin") == content("dir_sub_data.bin"));
            // An entry without data must still create its file.
            EXPECT_EQ(fs::file_size(dest / "empty.txt"), 0u);
            if (want.contains("long.bin")) {
                EXPECT_TRUE(test::read_file(dest / "long.bin") == content("long.bin"));
            }
        }
    }
}

TEST(ExtractZip, ReadsZip64Archives) {
    TempDir dir;
    auto result = extract_zip(zip_fixture("zip64.zip"), dir / "out");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"big-one.txt", "big-two.bin"}));
    // The fixture stores the same content under this name as the others do under text.txt.
    EXPECT_TRUE(test::read_file(dir / "out/big-one.txt") == content("text.txt"));
}

TEST(ExtractZip, RefusesBeforeWritingWhenTheDeclaredSizesExceedTheFreeSpace) {
    // Entries of a few bytes each that claim almost 4 GiB, more in all than the volume holds.
    TempDir dir;
    struct statvfs vfs {};
    // Asks about the temporary directory because the destination inside it does not exist yet;
    // both lie on the same volume.
    ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. It is widened
    // first so that the product is computed in 64 bits.
    const std::uint64_t free = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    // The largest size that a 32-bit ZIP field can state, as 0xFFFFFFFF there refers the reader to
    // a Zip64 field.
    constexpr std::uint64_t kClaimed = 0xFFFFFFFE;
    std::vector<test::ZipItem> items;
    // Two more than the rounded-down quotient puts the total over the free space by more than one
    // whole claim, so space freed while the test runs hardly matters. With 10 GiB free the
    // quotient is 2, and four entries claim almost 16 GiB.
    for (std::uint64_t i = 0; i < free / kClaimed + 2; ++i) {
        test::ZipItem item = test::deflated_item("part-" + std::to_string(i) + ".bin", "x");
        // Only the declared size is changed; the compressed data is still that of "x", so the
        // archive itself stays tiny.
        item.size = kClaimed;
        items.push_back(std::move(item));
    }
    test::write_file(dir / "claims.zip", test::zip_bytes(items));

    const fs::path dest = dir / "dest";
    auto result = extract_zip(dir / "claims.zip", dest);
    ASSERT_FALSE(result);
    // The amount needed is the sum of the declared sizes. The free amount between the two checked
    // parts is left open because it can change between statvfs and the extraction.
    const std::string needed = text::format_bytes(kClaimed * items.size());
    EXPECT_TRUE(starts_with(result.error(), "Not enough disk space: " + needed + " needed, ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(" free on " + dest.string())) << result.error();
    EXPECT_FALSE(fs::exists(dest)) << "nothing is written";
}

TEST(ExtractZip, StopsAtTheFirstBrokenEntryKeepingWhatCameBefore) {
    struct Case {
        const char* fixture;
        std::string message_start;  // "{dest}" stands for the destination
        // The exact tree expected after the failure, including the entry that failed if its file
        // had been created by then.
        std::set<std::string> left_on_disk;
    };
    // An entry that fails while its data is written leaves its file behind, as bad-crc.txt and
    // short.txt do. One refused on opening leaves none: encrypted.zip stops at entry 3 with only
    // the earlier entries on disk. An archive that cannot be read at all leaves nothing.
    const Case cases[] = {
        {"bad-crc.zip", "Failed to extract file {dest}/bad-crc.txt: CRC-32 mismatch", {"good.txt", "bad-crc.txt"}},
        {"truncated.zip", "Failed to read zip archive: not a zip archive", {}},
        {"short-data.zip",
         "Failed to extract file {dest}/short.txt: entry data runs past the end of the archive",
         {"short.txt"}},
        {"encrypted.zip", "Failed to read zip entry 3: entry is encrypted", {"e0.txt", "e1.txt", "e2/", "e2/e2.txt"}},
        {"local-mismatch.zip", "Failed to read zip entry 0: local header disagrees with the central directory", {}},
        {"multi-disk.zip", "Failed to read zip archive: multi-disk archives are not supported", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempDir dir;
        const fs::path dest = dir / "out";
        auto result = extract_zip(zip_fixture(c.fixture), dest);
        ASSERT_FALSE(result);
        std::string expected = c.message_start;
        // The destination is a new temporary path each time, so it is filled in here; 6 is the
        // length of "{dest}".
        if (auto at = expected.find("{dest}"); at != std::string::npos) expected.replace(at, 6, dest.string());
        EXPECT_TRUE(starts_with(result.error(), expected)) << result.error();
        // Some failures come before the destination is created, and tree() would throw on a
        // missing directory.
        if (fs::exists(dest)) {
            EXPECT_EQ(tree(dest), c.left_on_disk);
        } else {
            EXPECT_TRUE(c.left_on_disk.empty());
        }
    }
    TempDir dir;
    // Runs once more to look at content: an entry before the failing one must be complete and not
    // merely present.
    ASSERT_FALSE(extract_zip(zip_fixture("encrypted.zip"), dir / "out"));
    EXPECT_EQ(test::read_file(dir / "out/e1.txt"), content("text.txt"));
}

TEST(ExtractZip, PathRuleKeepsEveryEntryInsideTheDestination) {
    TempDir dir;
    const fs::path dest = dir / "dest";
    auto result = extract_zip(zip_fixture("paths.zip"), dest);
    ASSERT_TRUE(result) << result.error();

    struct Case {
        // The name as the archive holds it, which the fixture also uses, with a newline added, as
        // the content of the entry.
        std::string stored;
        std::string written;  // empty: skipped
    };
    // A name may contain ".." as long as it stays inside: a/../b.txt becomes b.txt, but
    // a/../../b.txt climbs out and is skipped. Backslashes separate directories too. The name with
    // a NUL is given its length of 12, since a plain literal would end at "nul".
    const Case cases[] = {
        {"../evil.txt", ""},
        {"/kestro-zip-absolute-test.txt", ""},
        {"C:\\x.txt", ""},
        {"C:x", ""},
        {"\\\\server\\share\\x", ""},
        {std::string("nul\0name.txt", 12), ""},
        {"a/../../b.txt", ""},
        {"a/../b.txt", "b.txt"},
        {"dir\\sub\\f.txt", "dir/sub/f.txt"},
        {"./dot.txt", "dot.txt"},
        {"deep/er/file.txt", "deep/er/file.txt"},
        {"after.txt", "after.txt"},
    };
    // Each entry's content is its stored name.
    std::set<std::string> contents;
    // Collects contents rather than names, so a skipped entry is found even if it was written
    // under an unexpected name.
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        if (e.is_regular_file()) contents.insert(test::read_file(e.path()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        if (c.written.empty()) {
            EXPECT_FALSE(contents.contains(c.stored + "\n")) << "written somewhere although skipped";
        } else {
            EXPECT_EQ(test::read_file(dest / c.written), c.stored + "\n");
        }
    }
    // The full tree also covers the fixture's entries that are not in the table. There is no "a/",
    // so resolving a/../b.txt must not create the directory that it passes through.
    EXPECT_EQ(tree(dest), (std::set<std::string>{"b.txt", "dir/", "dir/sub/", "dir/sub/f.txt", "dot.txt", "empty-dir/",
                                                 "deep/", "deep/er/", "deep/er/file.txt", "after.txt", "bin/",
                                                 "bin/run.sh", "lib/", "lib/data.txt"}));
    // Nothing beside or above the destination.
    EXPECT_EQ(tree(dir.path()).size(), tree(dest).size() + 1);
    // The absolute name must neither be followed to the root of the file system nor, as the tree
    // above shows, be moved into the destination.
    EXPECT_FALSE(fs::exists("/kestro-zip-absolute-test.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
}

TEST(ExtractZip, GivesTheOwnerExecuteWhenTheUnixModeHasIt) {
    TempDir dir;
    ASSERT_TRUE(extract_zip(zip_fixture("paths.zip"), dir / "dest"));
    const auto run = fs::status(dir / "dest/bin/run.sh").permissions();
    const auto data = fs::status(dir / "dest/lib/data.txt").permissions();
    // For run.sh only the owner's bit is required, whereas data.txt must not be executable for
    // anybody.
    EXPECT_NE(run & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(data & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
}

TEST(ExtractZip, OverwritesExistingFilesAndRefusesPlantedLinks) {
    TempDir dir;
    const fs::path dest = dir / "dest";
    // A long old file: if the new content is shorter and the file were not truncated, the rest of
    // the "o" bytes would fail the comparison.
    test::write_file(dest / "text.txt", std::string(100000, 'o'));
    ASSERT_TRUE(extract_zip(zip_fixture("deflate.zip"), dest));
    EXPECT_TRUE(test::read_file(dest / "text.txt") == content("text.txt"));

    // A link where an output file goes must not redirect the write.
    const fs::path victim = dir / "victim.txt";
    test::write_file(victim, "untouched");
    // The extracted file has to go first, because create_symlink fails if the name is taken.
    fs::remove(dest / "text.txt");
    fs::create_symlink(victim, dest / "text.txt");
    auto result = extract_zip(zip_fixture("deflate.zip"), dest);
    ASSERT_FALSE(result);
    // The planted link makes the entry fail; it is neither followed nor replaced by a regular
    // file.
    EXPECT_TRUE(starts_with(result.error(), "Failed to create file " + (dest / "text.txt").string() + ": "))
        << result.error();
    EXPECT_EQ(test::read_file(victim), "untouched");
}

TEST(ExtractZip, ReportsFileSystemFailuresWithTheirTexts) {
    struct Case {
        const char* what;
        const char* fixture;
        // A trailing slash asks for a directory instead of a file, as the branches in the loop
        // show.
        const char* blocker;  // a regular file placed below the destination, or "" for the destination itself
        std::string message_start;
    };
    // Each case blocks one step: creating the destination, creating a directory for a directory
    // entry, creating the parent that deep/er/file.txt needs, and opening the output file.
    const Case cases[] = {
        {"destination", "deflate.zip", "", "Failed to create destination directory {dest}: "},
        {"directory entry", "deflate.zip", "dir", "Failed to create directory {dest}/dir: "},
        {"parent", "paths.zip", "deep", "Failed to create parent directory: "},
        {"file", "deflate.zip", "text.txt/", "Failed to create file {dest}/text.txt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path dest = dir / "dest";
        // Held as a std::string because back() is needed below; the empty case must be tested
        // first, since back() on an empty string is undefined.
        const std::string blocker = c.blocker;
        if (blocker.empty()) {
            test::write_file(dest, "a file, not a directory");
        } else if (blocker.back() == '/') {
            fs::create_directories(dest / blocker);  // a directory where a file goes
        } else {
            // The destination does not exist at this point, so write_file has to create it on the
            // way to the blocker.
            test::write_file(dest / blocker, "in the way");
        }
        auto result = extract_zip(zip_fixture(c.fixture), dest);
        ASSERT_FALSE(result);
        std::string expected = c.message_start;
        if (auto at = expected.find("{dest}"); at != std::string::npos) expected.replace(at, 6, dest.string());
        EXPECT_TRUE(starts_with(result.error(), expected)) << result.error();
    }
}

// Works on its own copy and flips one bit, so the checksum is certain to differ while the data
// still unpacks. Only the final comparison can then fail.
test::ZipItem with_bad_crc(test::ZipItem item) {
    item.crc32 ^= 1;
    return item;
}

// Entries are written largest first on several threads, yet the failure reported is
// the one of the lowest index, and every entry before it is on disk.
TEST(ExtractZip, ReportsTheLowestIndexWhenSeveralEntriesFail) {
    // 3 MiB of random bytes hardly compress, so this entry is by far the largest and comes first
    // in a largest-first order, whatever its index.
    const std::string big = test::random_bytes(3 << 20, 1);
    test::ZipItem encrypted = test::stored_item("locked.txt", "secret");
    // Bit 0 of the flags marks an entry as encrypted. The data stays plain, as the entry is
    // refused for the flag.
    encrypted.flags = 1;
    struct Case {
        const char* what;
        std::vector<test::ZipItem> items;
        std::string message_start;  // "{dest}" stands for the destination
    };
    // In the first case big.bin (index 3) is started before b.txt (index 1), yet b.txt must be
    // reported. The other two mix a bad checksum with an entry that cannot be opened, in both
    // orders, so neither kind of failure may take precedence over the index.
    const Case cases[] = {
        {"two bad checksums, the larger one later",
         {test::stored_item("a.txt", "first"), with_bad_crc(test::deflated_item("b.txt", "second")),
          test::stored_item("c.txt", "third"), with_bad_crc(test::deflated_item("big.bin", big))},
         "Failed to extract file {dest}/b.txt: CRC-32 mismatch"},
        {"an entry that cannot be opened after a bad checksum",
         {test::stored_item("a.txt", "first"), with_bad_crc(test::deflated_item("b.txt", "second")),
          test::deflated_item("big.bin", big), encrypted},
         "Failed to extract file {dest}/b.txt: CRC-32 mismatch"},
        {"a bad checksum after an entry that cannot be opened",
         {test::stored_item("a.txt", "first"), encrypted, with_bad_crc(test::deflated_item("big.bin", big))},
         "Failed to read zip entry 1: entry is encrypted"},
    };
    for (const Case& c : cases) {
        // One thread and four must give the same message, so the result cannot hang on which
        // thread finishes first.
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(threads);
            TempDir dir;
            const fs::path dest = dir / "out";
            test::write_file(dir / "case.zip", test::zip_bytes(c.items));
            auto result = extract_zip(dir / "case.zip", dest, threads);
            ASSERT_FALSE(result);
            std::string expected = c.message_start;
            if (auto at = expected.find("{dest}"); at != std::string::npos) expected.replace(at, 6, dest.string());
            EXPECT_TRUE(starts_with(result.error(), expected)) << result.error();
            // a.txt has index 0, ahead of each failing entry, so it must be complete even when a
            // larger entry was started before it.
            EXPECT_EQ(test::read_file(dest / "a.txt"), "first");
        }
    }
}

// Entries that meet in one path are written one after another in entry order.
TEST(ExtractZip, EntriesThatShareAPathAreWrittenInOrder) {
    TempDir dir;
    const std::string big = test::random_bytes(3 << 20, 2);
    test::write_file(dir / "twice.zip",
                     test::zip_bytes({test::deflated_item("same.bin", big), test::stored_item("other.txt", "x"),
                                      test::stored_item("same.bin", "the last one")}));
    // Without the ordering, the short third entry could be finished by another thread while the 3
    // MiB first one is still being written, and the big content would win.
    ASSERT_TRUE(extract_zip(dir / "twice.zip", dir / "twice", 4));
    EXPECT_EQ(test::read_file(dir / "twice/same.bin"), "the last one");

    // A file where a later entry needs a directory fails at that later entry.
    test::write_file(dir / "clash.zip",
                     test::zip_bytes({test::stored_item("a.txt", "first"), test::stored_item("d", "a file"),
                                      test::stored_item("d/inside.txt", "below it")}));
    auto clash = extract_zip(dir / "clash.zip", dir / "clash", 4);
    ASSERT_FALSE(clash);
    EXPECT_TRUE(starts_with(clash.error(), "Failed to create parent directory: ")) << clash.error();
    // The earlier entry keeps its place: the file is not removed to make room for the directory.
    EXPECT_EQ(test::read_file(dir / "clash/d"), "a file");
}

// Peak resident memory of this process, in bytes, since the last reset; nothing when
// the system cannot say.
std::optional<std::uint64_t> peak_resident_bytes() {
    // Linux reports the peak on a line such as "VmHWM:    2048 kB". Elsewhere the file does not
    // open, the loop does not run, and the result is empty.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Position 6 is just past "VmHWM:". stoull skips the blanks and stops at the unit, so 2048
        // kB gives 2097152 bytes.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

TEST(ExtractZip, MemoryStaysFlatOnAOneGibibyteEntry) {
    {
        std::ofstream reset("/proc/self/clear_refs");
        // Writing 5 resets the peak to the current usage. The flush makes a refused write show
        // here instead of going unnoticed in the destructor. Checking the reading too is what
        // allows the results further down to be dereferenced.
        if (!reset || !(reset << "5").flush() || !peak_resident_bytes()) {
            GTEST_SKIP() << "this system cannot reset the peak resident memory";
        }
    }
    // 1 GiB of zeros, deflated a MiB at a time.
    constexpr std::size_t kPiece = 1 << 20;
    // 1024 pieces of 1 MiB make the 1 GiB; the same buffer of zeros serves for each.
    constexpr std::size_t kPieces = 1024;
    const std::string zeros(kPiece, '\0');
    z_stream zs{};
    // Negative window bits give raw deflate data, the form in which ZIP stores it. Level 1 keeps
    // the preparation quick.
    ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string body;
    std::vector<char> out(1 << 16);
    std::uint32_t crc = 0;
    for (std::size_t k = 0; k < kPieces; ++k) {
        // Passing the previous value back in extends the checksum over all pieces, as if they were
        // one buffer.
        crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(zeros.data()), kPiece));
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = kPiece;
        // Z_FINISH may go only with the last piece, because it ends the stream.
        const int flush = k + 1 == kPieces ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means that more may be waiting, so deflate() is called again. Space
        // left over means that it has taken the whole piece and, at the end, written out the
        // stream's tail.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            body.append(out.data(), out.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    // 8 is ZIP's number for the deflate method. The declared size is the real one, 1073741824
    // bytes, unlike in the test with false claims.
    test::ZipItem huge{"huge.bin", std::move(body), 8, crc, std::uint64_t{kPiece} * kPieces};
    TempDir dir;
    test::write_file(dir / "huge.zip", test::zip_bytes({huge, test::stored_item("small.txt", "small")}));

    // Resets again once the archive is built, so that the memory used for preparing it does not
    // hide growth during the extraction. The temporary stream closes at the end of this statement,
    // which puts the write before the reading below.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = *peak_resident_bytes();
    auto result = extract_zip(dir / "huge.zip", dir / "out", 4);
    const std::uint64_t after = *peak_resident_bytes();
    ASSERT_TRUE(result) << result.error();
    // Makes sure the whole entry was written; a small peak would mean little otherwise.
    EXPECT_EQ(fs::file_size(dir / "out/huge.bin"), std::uint64_t{kPiece} * kPieces);
    // 64 MiB leaves room for the buffers and stacks of four threads, but is a sixteenth of the
    // entry, so holding the unpacked data in memory would fail.
    EXPECT_LT(after - before, std::uint64_t{64} << 20) << "peak grew by " << ((after - before) >> 20) << " MiB";
}

// ---- tar.gz ----

struct TarItem {
    std::string path = {};
    // Hard links keep this regular type and are told apart by `hardlink` alone; symbolic links
    // need both AE_IFLNK and `symlink`.
    mode_t type = AE_IFREG;
    std::string data = {};
    std::string symlink = {};
    std::string hardlink = {};
    time_t mtime = 978350400;  // 2001-01-01 12:00 UTC
};

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this function, so the
// calling test is marked as failed but runs on.
void write_tar_gz(const fs::path& path, const std::vector<TarItem>& items) {
    struct archive* a = archive_write_new();
    // The filter and the format must be chosen before the archive is opened.
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const TarItem& item : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.path.c_str());
        archive_entry_set_filetype(e, static_cast<unsigned>(item.type));
        archive_entry_set_perm(e, item.type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_mtime(e, item.mtime, 0);
        if (!item.symlink.empty()) archive_entry_set_symlink(e, item.symlink.c_str());
        if (!item.hardlink.empty()) archive_entry_set_hardlink(e, item.hardlink.c_str());
        // A tar header carries the size ahead of the data, so it has to be set before the header
        // is written. libarchive accepts no more data for the entry than this.
        archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (!item.data.empty()) archive_write_data(a, item.data.data(), item.data.size());
        archive_entry_free(e);
    }
    // Closing writes the end-of-archive marker and the gzip trailer; until then the file is
    // incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

// The epoch of file_clock is not fixed to that of Unix, so the time is converted to system time
// before the seconds are counted.
std::int64_t mtime_of(const fs::path& path) {
    const auto t = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(ExtractTarGz, WritesNothingOutsideTheDestination) {
    TempDir dir;
    const fs::path archive = dir / "hostile.tar.gz";
    // Unsuitable entries are skipped without failing the archive. A leading slash is dropped, so
    // /abs-kestro.txt lands inside, but a path with ".." is left out even if it would stay inside,
    // as a/../b.txt would, unlike in ZIP. inside/up may point to "../abs-kestro.txt", since that
    // is still within the destination; inside/chain is refused.
    write_tar_gz(archive, {
                              {.path = "../x", .data = "climbs out\n"},
                              {.path = "/abs-kestro.txt", .data = "absolute\n"},
                              {.path = "inside/", .type = AE_IFDIR},
                              {.path = "inside/ok.txt", .data = "ok\n"},
                              {.path = "a/../b.txt", .data = "dot-dot inside\n"},
                              {.path = "link-out", .type = AE_IFLNK, .symlink = "../../outside"},
                              {.path = "link-abs", .type = AE_IFLNK, .symlink = "/etc"},
                              {.path = "inside/chain", .type = AE_IFLNK, .symlink = "sub/../.."},
                              {.path = "link-in", .type = AE_IFLNK, .symlink = "inside/ok.txt"},
                              {.path = "inside/up", .type = AE_IFLNK, .symlink = "../abs-kestro.txt"},
                              {.path = "hard-out", .hardlink = "../x"},
                              {.path = "hard-in", .hardlink = "inside/ok.txt"},
                              {.path = "fifo", .type = AE_IFIFO},
                              {.path = "char-device", .type = AE_IFCHR},
                          });
    const fs::path dest = dir / "dest";
    auto result = extract_archive(archive, dest);
    ASSERT_TRUE(result) << result.error();

    // Links are listed by name without being followed, so a refused link would show here even if
    // its target did not exist.
    EXPECT_EQ(tree(dest),
              (std::set<std::string>{"abs-kestro.txt", "inside/", "inside/ok.txt", "inside/up", "link-in", "hard-in"}));
    EXPECT_EQ(tree(dir.path()),
              (std::set<std::string>{"hostile.tar.gz", "dest/", "dest/abs-kestro.txt", "dest/inside/",
                                     "dest/inside/ok.txt", "dest/inside/up", "dest/link-in", "dest/hard-in"}));
    EXPECT_FALSE(fs::exists("/abs-kestro.txt"));
    EXPECT_TRUE(fs::is_symlink(dest / "link-in"));
    // Reading through the link shows that its stored target resolves from where the link stands.
    EXPECT_EQ(test::read_file(dest / "link-in"), "ok\n");
    EXPECT_EQ(test::read_file(dest / "hard-in"), "ok\n");
    // The hard link must be the same file as inside/ok.txt; a copy would pass the content check
    // above but not this one.
    EXPECT_TRUE(fs::equivalent(dest / "hard-in", dest / "inside/ok.txt"));
}

TEST(ExtractTarGz, RestoresTimesDirectoriesLastAndOverwritesFiles) {
    TempDir dir;
    const fs::path archive = dir / "times.tgz";
    // The directory comes before its file, so a time set at once would be lost when the file is
    // created in it. The leading "./" does not appear in the paths on disk.
    write_tar_gz(archive, {
                              {.path = "./tree/", .type = AE_IFDIR, .mtime = 1000000000},
                              {.path = "./tree/file.txt", .data = "new\n", .mtime = 1100000000},
                              {.path = "top.txt", .data = "top\n"},
                          });
    const fs::path dest = dir / "dest";
    // Longer than the new "top" line, so a file overwritten without being truncated would keep a
    // tail and fail the comparison.
    test::write_file(dest / "top.txt", "old content that is longer\n");
    auto result = extract_tar_gz(archive, dest);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(dest / "top.txt"), "top\n");
    EXPECT_EQ(test::read_file(dest / "tree/file.txt"), "new\n");
    EXPECT_EQ(mtime_of(dest / "tree/file.txt"), 1100000000);
    // Writing the file touched the directory; its own time is applied afterwards.
    EXPECT_EQ(mtime_of(dest / "tree"), 1000000000);
}

TEST(ExtractTarGz, ReportsDamageWithItsTexts) {
    TempDir dir;
    const fs::path good = dir / "good.tar.gz";
    write_tar_gz(good, {{.path = "file.txt", .data = std::string(5000, 'k')}});
    const std::string bytes = test::read_file(good);
    std::string bad_crc = bytes;
    // A gzip file ends in four bytes of CRC-32 and four of length, so the eighth byte from the end
    // is the first of the checksum. The XOR changes it whatever its value, and the compressed data
    // stays intact.
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0xFF);

    struct Case {
        const char* what;
        std::string bytes;
        const char* message_start;
    };
    // The truncated case checks only the common prefix, leaving open what the error says after it.
    // The others name the cause, and an empty file counts as gzip data that ended too early.
    const Case cases[] = {
        {"gzip checksum", bad_crc, "Failed to extract tar.gz: gzip: incorrect data check"},
        {"truncated", bytes.substr(0, bytes.size() / 2), "Failed to extract tar.gz: "},
        {"not gzip", std::string(2000, 'x'), "Failed to extract tar.gz: gzip: incorrect header check"},
        {"empty", "", "Failed to extract tar.gz: unexpected end of gzip data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The archive is overwritten for each case, but the destination is named after the case,
        // so no run meets leftovers of another.
        test::write_file(dir / "case.tar.gz", c.bytes);
        auto result = extract_tar_gz(dir / "case.tar.gz", dir / c.what);
        ASSERT_FALSE(result);
        EXPECT_TRUE(starts_with(result.error(), c.message_start)) << result.error();
    }

    auto missing = extract_tar_gz(dir / "missing.tgz", dir / "out");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(starts_with(missing.error(), "Failed to open tar.gz " + (dir / "missing.tgz").string() + ": "));
    test::write_file(dir / "blocked", "a file");
    // Uses the undamaged archive, so the file standing in place of the destination is the only
    // thing that can fail.
    auto blocked = extract_tar_gz(good, dir / "blocked");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(starts_with(blocked.error(), "Failed to create destination directory " + (dir / "blocked").string()))
        << blocked.error();
}

}  // namespace
}  // namespace kestro::archive
