// Start-up clean-up of a staged launcher update that was never consumed.
#include <gtest/gtest.h>

#include <functional>

#include "self_update/self_update.hpp"
#include "self_update_fixtures.hpp"
#include "state/config.hpp"
#include "state/context.hpp"

namespace kestro::test {
namespace {

// Each test writes a pending record to the settings, lets the start-up clean-up run on it, and
// then looks at which files are left.
class PendingCleanup : public ::testing::Test {
protected:
    // Saves the record and returns the same values, so memory and settings file agree before the
    // clean-up runs.
    state::Config config_with(const fs::path& staged, const std::string& sha256) {
        state::Config c;
        c.installed_version = "1.3.0";
        c.pending_launcher_update = state::PendingLauncherUpdate{"2.2.1", staged, sha256};
        EXPECT_TRUE(state::save_config_to(c, state::settings_path(state::data_dir())));
        return c;
    }

    // The record has to go from memory and from the file whatever becomes of the staged file. The
    // installed version shows that the other settings survive the save.
    void clear_and_check(state::Config& config) {
        self_update::clear_pending_launcher_update(state::default_context(), config);
        EXPECT_FALSE(config.pending_launcher_update);
        state::Config saved = state::load_config(state::settings_path(state::data_dir()));
        EXPECT_FALSE(saved.pending_launcher_update);
        EXPECT_EQ(saved.installed_version, "1.3.0");
    }

    TempDataHome home_;
    TempDir elsewhere_;
    TempDir temp_;
    // Set before clear_and_check() calls default_context(), so that temp_ is the folder in which
    // staging directories are recognised.
    ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
    const fs::path staging_ = temp_ / "kestro-launcher-update-2.2.1-4242";
};

TEST_F(PendingCleanup, MissingStagedFileOnlyLeavesTheSettings) {
    state::Config config = config_with(staging_ / "extract" / "kestro-launcher-win64.exe", std::string(64, 'a'));
    clear_and_check(config);
}

TEST_F(PendingCleanup, StagedFileFailingItsDigestIsDeletedAndOnlyIt) {
    fs::path staged = staging_ / "extract" / "kestro-launcher-win64.exe";
    write_file(staged, "new launcher");
    // The neighbour shows that the clean-up deletes the one recorded file and not the folder
    // around it.
    fs::path sibling = staging_ / "extract" / "other.dll";
    write_file(sibling, "kept");
    // The record holds the archive's digest, so the extracted file never matches.
    state::Config config = config_with(staged, sha256_hex("the archive"));
    clear_and_check(config);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(sibling));
}

TEST_F(PendingCleanup, StagedFileMatchingItsDigestIsKept) {
    fs::path staged = staging_ / "extract" / "kestro-launcher-win64.exe";
    write_file(staged, "new launcher");
    // Here the digest is that of the file itself, unlike a record from a real hand-over, which
    // holds the archive's.
    state::Config config = config_with(staged, sha256_hex("new launcher"));
    clear_and_check(config);
    EXPECT_TRUE(fs::exists(staged));
}

TEST_F(PendingCleanup, NothingOutsideAStagingDirectoryOrReachedThroughALinkIsDeleted) {
    // The settings may name any path; every one of these fails its digest.
    const fs::path victim = elsewhere_ / "precious.txt";
    struct Case {
        const char* name;
        std::function<fs::path()> staged;  // makes the layout, returns the recorded path
    };
    const Case cases[] = {
        {"a file outside the temporary directory", [&] { return victim; }},
        {"a file directly in the temporary directory",
         [&] {
             write_file(temp_ / "precious.txt", "x");
             return temp_ / "precious.txt";
         }},
        {"a climb out of a staging directory",
         [&] {
             fs::create_directories(staging_);
             // The path starts inside the staging directory, but its two ".." steps lead above
             // temp_ and on to the victim. The directory must exist for the system to resolve
             // them.
             return staging_ / ".." / ".." / fs::relative(victim, temp_.path().parent_path());
         }},
        {"a staging directory that is a link",
         [&] {
             fs::create_directory_symlink(elsewhere_.path(), staging_);
             return staging_ / "precious.txt";
         }},
        {"a link inside a staging directory",
         [&] {
             fs::create_directories(staging_);
             // The staging directory is real here and the link sits one level lower, so checking
             // the top folder alone would miss it.
             fs::create_directory_symlink(elsewhere_.path(), staging_ / "extract");
             return staging_ / "extract" / "precious.txt";
         }},
        {"the staged file itself a link",
         [&] {
             fs::create_directories(staging_);
             // The digest is read through the link, but the link itself must stay too, as the
             // check below looks at it.
             fs::create_symlink(victim, staging_ / "kestro-launcher-win64.exe");
             return staging_ / "kestro-launcher-win64.exe";
         }},
        {"a staging name without the process id",
         [&] {
             write_file(temp_ / "kestro-launcher-update-2.2.1" / "precious.txt", "x");
             return temp_ / "kestro-launcher-update-2.2.1" / "precious.txt";
         }},
        {"a staging directory below another folder",
         [&] {
             // The folder name is right but sits one level too deep; a staging directory has to
             // lie directly in the temporary one.
             write_file(temp_ / "sub" / staging_.filename() / "precious.txt", "x");
             return temp_ / "sub" / staging_.filename() / "precious.txt";
         }},
        {"the staging directory itself",
         [&] {
             write_file(staging_ / "precious.txt", "x");
             return staging_;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so damage done in one does not carry over. It must exist
        // before staged() builds links and relative paths to it.
        write_file(victim, "precious");
        const fs::path staged = c.staged();
        state::Config config = config_with(staged, std::string(64, 'a'));
        clear_and_check(config);
        EXPECT_EQ(read_file(victim), "precious");
        std::error_code ec;
        // symlink_status looks at the link and not at its target, so a deleted link is noticed
        // even while the victim still exists.
        EXPECT_TRUE(fs::exists(fs::symlink_status(staged, ec))) << "left alone";
        // remove_all deletes links without following them, so the victim's folder is untouched.
        // temp_ is then made again for the next case.
        fs::remove_all(temp_.path(), ec);
        fs::create_directories(temp_.path());
    }
}

}  // namespace
}  // namespace kestro::test
