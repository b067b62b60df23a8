// The install swap into the redirected instance folder and the launch of a real
// Windows program from it; every archive kind the release unpacks.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/extract.hpp"
#include "install/fetch_archive.hpp"
#include "install/install_swap.hpp"
#include "install/launch.hpp"
#include "lane_programs.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "state/paths.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"
#include "support/zip_builder.hpp"

namespace kestro::install {
namespace {

namespace fs = std::filesystem;

// One file in a tar.gz: libarchive writes the tar, zlib the gzip around it.
void write_tar_gz(const fs::path& path, const std::wstring& name, const std::string& data) {
    // Fixed room for the whole tar: libarchive's memory writer does not grow it, and a tar past 64
    // KiB would fail the write.
    std::vector<char> tar(64 * 1024);
    std::size_t used = 0;
    struct archive* writer = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax(writer), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_memory(writer, tar.data(), tar.size(), &used), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname_w(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The tar header carries the size and goes out ahead of the data, so it has to be set before
    // the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    ASSERT_EQ(archive_write_data(writer, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    archive_entry_free(entry);
    // Closing writes the end of the archive, so `used` holds the full tar length only from here
    // on.
    ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
    // The path is wide on Windows, hence zlib's wide-character open.
    gzFile gz = gzopen_w(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    // Only the `used` bytes go in; the rest of the 64 KiB buffer is no part of the tar.
    ASSERT_EQ(gzwrite(gz, tar.data(), static_cast<unsigned>(used)), static_cast<int>(used));
    // gzclose flushes what is still buffered and writes the gzip trailer, so its result counts as
    // much as that of the write.
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// Each test starts and ends with no data folder, so the renames and leftovers it checks come from
// its own installs. Archives and the helper copy live in `dir_`, apart from the folder being
// swapped.
class InstanceFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::remove_tree(state::data_dir())); }
    // The result is dropped: a folder that stays behind is caught by the assertion in the next
    // SetUp.
    void TearDown() override { (void)platform::remove_tree(state::data_dir()); }
    test::TempDir dir_;
};

// Installs over an existing build with a recording rename, then starts both programs. The helper
// stands in for each of them, so a start can be proved by the arguments it writes down.
TEST_F(InstanceFolder, SwapsADeflateArchiveInThroughTheBackupAndStartsTheProgram) {
    const fs::path helper = dir_ / "helper.exe";
    test::copy_helper(helper);
    const std::string program = test::read_file(helper);
    const fs::path archive = dir_ / "KestroOrdune-6.0.0-Win64.zip";
    test::write_file(archive, test::zip_of({{"KestroOrdune 6/kestro-windows-x64-gui.exe", program},
                                            {"KestroOrdune 6/ImageJ-win64.exe", program},
                                            {"KestroOrdune 6/jars/José 中.txt", "data"}}));
    const fs::path instance = state::instance_dir(state::data_dir());
    // Gives the swap an existing build to move aside; the first of the two expected renames is
    // that move.
    test::write_file(instance / "old build.txt", "old");

    std::vector<std::pair<std::string, std::string>> renames;
    // Notes the folder names of each step, then does the real rename, so the order is seen while
    // the swap still takes place on disk.
    auto recorded = [&](const fs::path& from, const fs::path& to) {
        renames.emplace_back(platform::path_text(from.filename()), platform::path_text(to.filename()));
        return platform::rename_replace(from, to);
    };
    auto installed = install_archive(state::data_dir(), archive, recorded);
    ASSERT_TRUE(installed) << installed.error();
    // The order matters: the current build leaves its name before the unpacked one takes it.
    const std::vector<std::pair<std::string, std::string>> expected = {{"snapshot", "snapshot-old"},
                                                                       {"snapshot-temp", "snapshot"}};
    EXPECT_EQ(renames, expected);
    EXPECT_EQ(test::read_file(instance / "jars" / platform::path_from_utf8("José 中.txt")), "data")
        << "the lone top folder is lifted";
    EXPECT_EQ(test::read_file(instance / "old build.txt"), "");
    EXPECT_FALSE(fs::exists(instance.parent_path() / "snapshot-old"));
    EXPECT_FALSE(fs::exists(instance.parent_path() / "snapshot-temp"));

    for (bool imagej : {false, true}) {
        const fs::path started = instance / (imagej ? IMAGEJ_EXECUTABLE : APPLICATION_EXECUTABLE);
        auto launched = launch_application(instance, imagej);
        ASSERT_TRUE(launched) << launched.error();
        // The helper records into its own path plus ".args", as in ImageJ-win64.exe.args next to
        // the program.
        fs::path record = started;
        record += L".args";
        // The program runs on its own after the launch, so its record has to be waited for. The
        // wait is for the file and not for content, because the ImageJ start passes no arguments
        // and leaves an empty record.
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }));
        EXPECT_EQ(test::recorded_args(started),
                  imagej ? std::vector<std::string>{} : std::vector<std::string>{"--display-mode=ordune"});
    }
}

TEST_F(InstanceFolder, AnUpdateWhileTheInstalledProgramRunsChangesNothingAndSaysToCloseIt) {
    // Wine, unlike Windows, would let the folder of a running program be renamed;
    // the check before the swap finds the program all the same.
    const fs::path helper = dir_ / "helper.exe";
    test::copy_helper(helper);
    const std::string program = test::read_file(helper);
    const fs::path instance = state::instance_dir(state::data_dir());
    test::write_file(instance / "kestro-windows-x64-gui.exe", program);
    test::write_file(instance / "ImageJ-win64.exe", program);
    test::write_file(instance / "old build.txt", "old");
    const fs::path backup = instance.parent_path() / "snapshot-old";
    // A leftover backup shows whether the refused update touches anything: it must survive along
    // with the installed build.
    test::write_file(backup / "stale.txt", "an earlier run's");
    const fs::path archive = dir_ / "KestroOrdune-6.1.0-Win64.zip";
    test::write_file(archive, test::zip_of({{"kestro-windows-x64-gui.exe", program},
                                            {"ImageJ-win64.exe", program},
                                            {"new build.txt", "new"}}));

    const fs::path running = instance / "ImageJ-win64.exe";
    // The helper sleeps for 4000 ms under the ImageJ name; the refusal and the checks after it
    // fall within that time.
    auto child = platform::spawn_process(running, {"hold", "4000"});
    ASSERT_TRUE(child) << child.error();
    int renames = 0;
    // Counts across both installs, but is compared only after the refused one, where no rename may
    // have been tried.
    auto counted = [&](const fs::path& from, const fs::path& to) {
        ++renames;
        return platform::rename_replace(from, to);
    };
    auto refused = install_archive(state::data_dir(), archive, counted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to rename current instance to backup: " + platform::path_text(running) +
                                   " is in use. Close Kestro Ordune and ImageJ first, then try again.");
    EXPECT_EQ(renames, 0) << "found out before the swap";
    EXPECT_EQ(test::read_file(instance / "old build.txt"), "old");
    EXPECT_EQ(test::read_file(backup / "stale.txt"), "an earlier run's") << "nothing changed at all";
    // The check called by itself gives the very error the install gave; this has to run while the
    // child still holds the program.
    EXPECT_EQ(check_instance_not_in_use(state::data_dir()), refused);

    // Closed, the same update goes in.
    ASSERT_TRUE(test::wait_for(*child));
    EXPECT_TRUE(check_instance_not_in_use(state::data_dir()));
    auto installed = install_archive(state::data_dir(), archive, counted);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(instance / "new build.txt"), "new");
    EXPECT_FALSE(fs::exists(instance / "old build.txt"));
}

// The release links every decoder: each ZIP method of the committed fixtures and
// a tar.gz unpack to the same bytes as on Linux.
TEST_F(InstanceFolder, ExtractsEveryZipMethodAndTarGz) {
    const fs::path fixtures = fs::path(KESTRO_TEST_DATA_DIR) / "zip";
    const std::string want = test::read_file(fixtures / "content" / "text.txt");
    for (const char* fixture :
         {"stored.zip", "deflate.zip", "deflate64.zip", "bzip2.zip", "lzma.zip", "xz.zip", "zstd.zip"}) {
        SCOPED_TRACE(fixture);
        // Each fixture unpacks into a folder of its own, named like the archive, so text.txt
        // cannot be left from the method before.
        const fs::path out = dir_ / fixture;
        auto extracted = archive::extract_archive(fixtures / fixture, out);
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(test::read_file(out / "text.txt"), want);
    }

    const fs::path tar_gz = dir_ / "build.tar.gz";
    write_tar_gz(tar_gz, L"KestroOrdune 6/jars/data.txt", "data");
    auto extracted = archive::extract_archive(tar_gz, dir_ / "tar");
    ASSERT_TRUE(extracted) << extracted.error();
    // Extraction alone keeps the top folder "KestroOrdune 6"; it is install_archive that lifts it.
    EXPECT_EQ(test::read_file(dir_ / "tar" / "KestroOrdune 6" / "jars" / "data.txt"), "data");
}

TEST(DownloadFolder, TheArchiveIsNamedForTheVersionInAnyScript) {
    // The version arrives as UTF-8; read through the narrow code page it would be mangled.
    const test::TempDir dir;
    // The space and the slash each become "-", so the version stays one file name, while β and 中
    // are kept. The escapes spell the expected name independently of the source file's encoding.
    EXPECT_EQ(archive_path_for(dir.path(), "2.0 β/中"), dir.path() / L"KestroLauncher-2.0-\u03b2-\u4e2d.zip");
}

}  // namespace
}  // namespace kestro::install
