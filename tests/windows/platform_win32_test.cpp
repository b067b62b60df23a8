// The Windows platform layer on the real Windows API (under Wine): processes,
// argument quoting, the lock on a running program, files, folders and UTF-16 paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "lane_programs.hpp"
#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(Win32Processes, ReportExitCodesAndRefuseWhatCannotStart) {
    TempDir dir;
    // The space in the name checks that the program path itself reaches Windows in one piece.
    const fs::path helper = dir / "helper copy.exe";
    test::copy_helper(helper);
    for (std::uint32_t code : {0u, 7u, 101u}) {
        SCOPED_TRACE(code);
        auto child = spawn_process(helper, {"exit", std::to_string(code)});
        ASSERT_TRUE(child) << child.error();
        auto info = test::wait_for(*child);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->code, code);
        // A Windows process ends with a number only, so the signal stays empty for non-zero codes
        // too.
        EXPECT_FALSE(info->signal);
    }
    write_file(dir / "not a program.exe", "text");
    struct Case {
        fs::path program;
        std::string error_ends;
    };
    // Three separate refusals: nothing at the path (2), a folder (336) and a file that is no
    // executable image (193). Only the ending is compared, because the system's text before it
    // differs between Windows and Wine.
    for (const Case& c : {Case{dir / "missing.exe", "(os error 2)"}, Case{dir.path(), "(os error 336)"},
                          Case{dir / "not a program.exe", "(os error 193)"}}) {
        SCOPED_TRACE(path_text(c.program));
        auto child = spawn_process(c.program, {});
        ASSERT_FALSE(child);
        EXPECT_TRUE(child.error().ends_with(c.error_ends)) << child.error();
    }
}

TEST(Win32Processes, LivenessFollowsARunningProgramToItsEnd) {
    TempDir dir;
    const fs::path helper = dir / "helper.exe";
    test::copy_helper(helper);
    auto child = spawn_process(helper, {"hold", "1500"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(process_is_running(child->pid()));
    // The outer result says whether the question could be asked, the inner one whether there is an
    // exit to report. A running child is a success with nothing inside.
    auto still = child->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "not ended yet";
    ASSERT_TRUE(test::wait_for(*child));
    // Asked while `child` still exists. A Windows process object outlives its program as long as a
    // handle to it is open, so being able to open the pid would not prove that it runs.
    EXPECT_FALSE(process_is_running(child->pid()));
    EXPECT_TRUE(process_is_running(current_process_id()));
    EXPECT_FALSE(process_is_running(0));
}

// An empty argument vanishes unless it is quoted. Backslashes are special only in front of a
// quote: the one ending "trailing space \" must be doubled once the argument is wrapped in quotes,
// or it would escape the closing quote and swallow the next argument.
TEST(Win32Processes, ArgumentsArriveExactlyAsGiven) {
    // Quoting by the MSVC runtime's rules, read back by CommandLineToArgvW in the child.
    const std::vector<std::string> args = {"plain",
                                           "two words",
                                           "",
                                           "tab\there",
                                           "quote\"inside",
                                           "\"",
                                           "trailing\\",
                                           "trailing space \\",
                                           "\\\\server\\share\\",
                                           "ends in quote\\\"",
                                           "back\\\\slashes",
                                           "José 中",
                                           "--display-mode=ordune",
                                           "new\nline",
                                           " "};
    TempDir dir;
    const fs::path helper = dir / "folder with spaces" / "José 中" / "record args.exe";
    test::copy_helper(helper);
    auto child = spawn_process(helper, args);
    ASSERT_TRUE(child) << child.error();
    auto info = test::wait_for(*child);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->code, 0u);
    // The recording is found through the helper's path and read only after the helper has ended
    // with 0, so it is complete.
    EXPECT_EQ(test::recorded_args(helper), args);
}

TEST(Win32Processes, ALoneSurrogateSurvivesTheTripThroughUtf8) {
    const Path odd(std::wstring(L"x\xD800y"));
    const std::string argument = path_argument(odd);
    // 0xD800 in the three-byte UTF-8 pattern splits into 1101, 100000 and 000000, which gives ED
    // A0 80. Strict UTF-8 forbids that sequence, but it keeps the path reversible, as the next
    // check shows.
    EXPECT_EQ(argument, "x\xED\xA0\x80y");
    EXPECT_EQ(path_from_utf8(argument), odd);
    EXPECT_FALSE(path_to_utf8(odd)) << "no UTF-8 spelling";
    // The text form puts U+FFFD (EF BF BD) where the surrogate was. It cannot be turned back into
    // the path, so it suits messages and not file access.
    EXPECT_EQ(path_text(odd), "x\xEF\xBF\xBDy");

    TempDir dir;
    const fs::path helper = dir / "helper.exe";
    test::copy_helper(helper);
    auto child = spawn_process(helper, {argument});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(test::wait_for(*child));
    EXPECT_EQ(test::recorded_args(helper), std::vector<std::string>{argument});
}

TEST(Win32Files, ARunningProgramCanOnlyBeRenamedAside) {
    // The lock the self-update child works around: copying over or replacing a
    // running executable fails, renaming it aside does not.
    TempDir dir;
    const fs::path running = dir / "running.exe";
    const fs::path fresh = dir / "fresh.exe";
    test::copy_helper(running);
    write_file(fresh, "new build");
    // The hold has to outlast the copy and the renames below; after the program ends the first two
    // would no longer be refused.
    auto child = spawn_process(running, {"hold", "2500"});
    ASSERT_TRUE(child) << child.error();

    auto copied = copy_file_overwrite(fresh, running);
    ASSERT_FALSE(copied);
    // 32 is a sharing violation: the running image cannot be opened for writing. The rename over
    // it fails differently, with 5, access denied.
    EXPECT_TRUE(copied.error().ends_with("(os error 32)")) << copied.error();
    auto replaced = rename_replace(fresh, running);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().ends_with("(os error 5)")) << replaced.error();
    // The order matters: moving the running file away frees its name, and only then can the fresh
    // file take it. The process keeps running from aside.exe.
    EXPECT_TRUE(rename_replace(running, dir / "aside.exe"));
    EXPECT_TRUE(rename_replace(fresh, running));
    EXPECT_EQ(read_file(running), "new build");
    EXPECT_TRUE(test::wait_for(*child));
}

// Opens `path` as a program that does not share deletion does (Java, most editors),
// and closes it after `hold` on a thread of its own.
std::thread hold_without_delete_sharing(const fs::path& path, std::chrono::milliseconds hold) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << platform::error_text(static_cast<int>(::GetLastError()));
    return std::thread([h, hold] {
        std::this_thread::sleep_for(hold);
        ::CloseHandle(h);
    });
}

TEST(Win32Files, AFileARunningProgramOrAnotherHandleHoldsIsFoundInItsTree) {
    TempDir dir;
    const fs::path tree = dir / "tree";
    write_file(tree / "read-only.txt", "x");
    write_file(tree / "deeper" / "José 中.jar", "y");
    ASSERT_TRUE(::SetFileAttributesW((tree / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const fs::path program = tree / "deeper" / "program.exe";
    test::copy_helper(program);
    EXPECT_EQ(find_file_in_use(tree), std::nullopt) << "nothing holds it; a read-only file is no hold";
    EXPECT_EQ(find_file_in_use(dir / "missing"), std::nullopt);

    auto child = spawn_process(program, {"hold", "3000"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(find_file_in_use(tree), std::optional<Path>(program));
    ASSERT_TRUE(test::wait_for(*child));
    EXPECT_EQ(find_file_in_use(tree), std::nullopt) << "free once it has ended";

    const fs::path jar = tree / "deeper" / "José 中.jar";
    std::thread holder = hold_without_delete_sharing(jar, 3000ms);
    EXPECT_EQ(find_file_in_use(tree), std::optional<Path>(jar));
    holder.join();
    // A scanner's look, shorter than the probe's patience, is no hold.
    holder = hold_without_delete_sharing(jar, 150ms);
    EXPECT_EQ(find_file_in_use(tree), std::nullopt);
    holder.join();
    ASSERT_TRUE(::SetFileAttributesW((tree / "read-only.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST(Win32Files, ARenameWaitsOutABriefHoldButNotALongOne) {
    TempDir dir;
    const fs::path file = dir / "scanned.jar";
    write_file(file, "x");
    std::thread holder = hold_without_delete_sharing(file, 200ms);
    auto moved = rename_replace(file, dir / "moved.jar");
    holder.join();
    EXPECT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(dir / "moved.jar"), "x");

    holder = hold_without_delete_sharing(dir / "moved.jar", 3000ms);
    auto refused = rename_replace(dir / "moved.jar", file);
    holder.join();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().ends_with("(os error 32)")) << refused.error();
}

TEST(Win32Files, RemoveTreeTakesReadOnlyFilesAndFolders) {
    TempDir dir;
    const fs::path tree = dir / "tree";
    write_file(tree / "read-only.txt", "x");
    write_file(tree / "sub" / "deeper" / "read-only too.txt", "y");
    // DeleteFileW refuses a file with the read-only attribute, so the removal has to get past it
    // at the top of the tree, two levels down and on a folder.
    ASSERT_TRUE(::SetFileAttributesW((tree / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW((tree / "sub" / "deeper" / "read-only too.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW((tree / "sub").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    auto removed = remove_tree(tree);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(::GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(remove_tree(dir / "never there")) << "nothing to remove is no failure";

    write_file(dir / "single.txt", "z");
    ASSERT_TRUE(::SetFileAttributesW((dir / "single.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(remove_file(dir / "single.txt"));
    // Unlike remove_tree, removing a single file that is already gone counts as a failure.
    EXPECT_FALSE(remove_file(dir / "single.txt"));
}

TEST(Win32Files, ListingGivesNamesKindsAndModificationTimes) {
    TempDir dir;
    const auto before = utc_now() - 5s;  // file times are coarser than the clock
    write_file(dir / "中文 file.txt", "a");
    ASSERT_TRUE(platform::create_directories(dir / "José" / "inner"));
    auto entries = list_directory(dir.path());
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    // The listing promises no order, so it is sorted by the bytes of the names: "J" is 4A and "中"
    // starts with E4, which puts "José" first.
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    EXPECT_EQ((*entries)[0].name, "José");
    EXPECT_TRUE((*entries)[0].is_directory);
    EXPECT_EQ((*entries)[1].name, "中文 file.txt");
    EXPECT_FALSE((*entries)[1].is_directory);
    EXPECT_EQ((*entries)[1].path, dir / "中文 file.txt");
    for (const auto& e : *entries) {
        ASSERT_TRUE(e.modified);
        EXPECT_GE(*e.modified, before);
        EXPECT_LE(*e.modified, utc_now() + 5s);
    }
    EXPECT_FALSE(list_directory(dir / "missing"));
}

TEST(Win32Files, WritesReplaceAtomicallyAndReadsAtOffsets) {
    TempDir dir;
    const fs::path file = dir / "José" / "settings.json";
    ASSERT_TRUE(platform::create_directories(file.parent_path()));
    ASSERT_TRUE(write_file_atomically(file, "first, and longer"));
    // The shorter text comes second on purpose. Writing over the old bytes without cutting the
    // file would leave "second and longer".
    ASSERT_TRUE(write_file_atomically(file, "second"));
    EXPECT_EQ(read_file(file), "second");
    auto entries = list_directory(file.parent_path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u) << "no temporary file left";

    auto input = open_for_reading(file);
    ASSERT_TRUE(input) << input.error();
    EXPECT_EQ(input->size(), 6u);
    char part[3] = {};
    auto got = input->read_at(2, part, 3);
    ASSERT_TRUE(got);
    // Offset 2 of "second" gives "con". The buffer gets no terminating null, so the string is
    // built from the returned count.
    EXPECT_EQ(std::string(part, *got), "con");
    EXPECT_EQ(*input->read_at(5, part, 3), 1u) << "short at the end";
    EXPECT_FALSE(open_for_reading(dir.path())) << "a folder is refused";

    auto log = open_for_append(dir / "log.txt");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write_all("a\n", 2));
    // The second open must succeed while the first handle is still open, so the file has to be
    // opened with sharing allowed.
    auto other = open_for_append(dir / "log.txt");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->write_all("b\n", 2));
    // A writer that kept its own position would still stand at offset 2 after "a\n" and would
    // overwrite "b\n". The write must go to the current end of the file instead.
    ASSERT_TRUE(log->write_all("c\n", 2));
    ASSERT_TRUE(log->close());
    ASSERT_TRUE(other->close());
    EXPECT_EQ(read_file(dir / "log.txt"), "a\nb\nc\n") << "two writers both append";

    ASSERT_TRUE(create_private_directory(dir / "staging"));
    EXPECT_FALSE(create_private_directory(dir / "staging")) << "an existing name is refused";
}

TEST(Win32Files, ConcurrentWritersOfOneFileAndALeftoverTemporaryDoNotBreakAnAtomicWrite) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    // What a crashed earlier run with this process number leaves, still held open
    // by a scanner that lets nobody else write it.
    const fs::path leftover = fs::path(file.native() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()));
    write_file(leftover, "half of an earlier save");
    HANDLE held = ::CreateFileW(leftover.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto written = write_file_atomically(file, "saved");
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(file), "saved");
    ::CloseHandle(held);

    // Two threads saving the same file, as two tasks' settings saves may.
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_mutex;
    auto writer = [&](std::string content) {
        for (int i = 0; i < 100; ++i) {
            if (auto w = write_file_atomically(file, content); !w) {
                std::lock_guard lock(failure_mutex);
                if (failures++ == 0) first_failure = w.error();
            }
        }
    };
    std::thread a(writer, "written by a");
    std::thread b(writer, "written by b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    const std::string last = read_file(file);
    EXPECT_TRUE(last == "written by a" || last == "written by b") << last;
    auto entries = list_directory(dir.path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u) << "the file and the leftover only: no temporary of these writes left";

    EXPECT_TRUE(sync_directory(dir.path()));
    EXPECT_FALSE(sync_directory(file)) << "a file is no folder";
    EXPECT_FALSE(sync_directory(dir / "missing"));
}

TEST(Win32Files, TheLockIsOneHoldersAndStaysWithThisProcess) {
    TempDir dir;
    const fs::path path = dir / "launcher.lock";
    // There are three answers: an error when the file cannot be used, a success holding the lock,
    // and a success holding nothing when somebody else has it. The missing folder below gives the
    // first kind.
    auto held = try_lock_file(path);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(*held);
    auto second = try_lock_file(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "another handle of this process is refused";

    // A program started while the lock is held must not keep it alive.
    const fs::path helper = dir / "helper.exe";
    test::copy_helper(helper);
    auto child = spawn_process(helper, {"hold", "2000"});
    ASSERT_TRUE(child) << child.error();
    // Had the child inherited the lock's handle, the file would stay locked until the child ended
    // and the next attempt would come back empty.
    held->reset();
    auto again = try_lock_file(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again) << "free once dropped, though the child still runs";
    // Without this check the lock could also have become free because the child had already ended.
    EXPECT_TRUE(process_is_running(child->pid()));
    EXPECT_FALSE(try_lock_file(dir / "no folder" / "launcher.lock"));
    EXPECT_TRUE(test::wait_for(*child));
}

TEST(Win32Files, RemoveRegularFileBelowDeletesOnlyAPlainRegularFile) {
    TempDir dir;
    const fs::path base = dir / "base";
    write_file(dir / "victim", "keep");
    write_file(base / "a" / "f", "x");
    // Wine 8 makes no reparse points (CreateSymbolicLinkW reports success and makes
    // nothing), so the link cases are the POSIX test's alone.
    const fs::path refused[] = {"a", "a/../../victim", "./a/f", "", "a/", "a/missing", (dir / "victim").native()};
    // Several of these would reach a real file if they were simply joined to `base`:
    // "a/../../victim" leads to the victim and "./a/f" to the file removed below. They are refused
    // for their spelling, not because nothing is there.
    for (const auto& relative : refused) {
        SCOPED_TRACE(path_text(relative));
        EXPECT_FALSE(remove_regular_file_below(base, relative));
    }
    EXPECT_EQ(read_file(dir / "victim"), "keep");

    // The plain spelling works on the same file, which also shows that "./a/f" did not delete it.
    EXPECT_TRUE(remove_regular_file_below(base, "a/f"));
    EXPECT_EQ(::GetFileAttributesW((base / "a" / "f").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32Files, OnlyAFolderItselfIsARealDirectory) {
    TempDir dir;
    write_file(dir / "folder" / "file", "x");
    EXPECT_TRUE(is_real_directory(dir / "folder"));
    EXPECT_FALSE(is_real_directory(dir / "folder" / "file"));
    EXPECT_FALSE(is_real_directory(dir / "missing"));
}

TEST(Win32Files, ResumeAppendsToTheFileItselfAndFreeSpaceLooksPastMissingFolders) {
    TempDir dir;
    const fs::path part = dir / "José.zip.part";
    write_file(part, "first ");
    auto resumed = open_for_resume(part);
    ASSERT_TRUE(resumed) << resumed.error();
    ASSERT_TRUE(resumed->write_all("second", 6));
    ASSERT_TRUE(resumed->close());
    // Asked after the close, so a failure that appears only then would be counted too.
    EXPECT_FALSE(resumed->out_of_space());
    EXPECT_EQ(read_file(part), "first second");
    EXPECT_FALSE(open_for_resume(dir / "missing.part")) << "only an existing file is continued";
    EXPECT_FALSE(open_for_resume(dir.path())) << "a folder is refused";

    // Neither folder exists and Windows reports free space only for a folder that does, so the
    // answer has to come from an existing ancestor.
    auto free = free_disk_space(dir / "not yet" / "made");
    ASSERT_TRUE(free) << free.error();
    EXPECT_GT(*free, 0u);
    EXPECT_EQ(::GetFileAttributesW((dir / "not yet").c_str()), INVALID_FILE_ATTRIBUTES) << "nothing made";
}

TEST(Win32System, FoldersErrorsAndOpenerAnswerTheWindowsWay) {
    // Windows says "Access is denied.", Wine "Access denied.": the system's own text either way.
    EXPECT_TRUE(error_text(5).starts_with("Access")) << error_text(5);
    // The system's message text normally ends in a line break. It must be cut so that the number
    // follows the full stop on the same line.
    EXPECT_TRUE(error_text(5).ends_with(". (os error 5)")) << error_text(5);
    const Path temp = temp_dir();
    EXPECT_TRUE(temp.is_absolute());
    // GetTempPathW ends its answer with a backslash, and a path that ends in a separator has an
    // empty filename().
    EXPECT_NE(temp.native().back(), L'\\');
    auto self = current_executable_path();
    ASSERT_TRUE(self) << self.error();
    // Tied to the name of this test's executable, so renaming the build target means changing it
    // here.
    EXPECT_EQ(self->filename(), Path(L"test_win_platform.exe"));
    EXPECT_FALSE(open_url("file:///C:/Windows/notepad.exe")) << "only web addresses go to the shell";
    EXPECT_FALSE(open_url("javascript:alert(1)"));
}

}  // namespace
}  // namespace kestro::platform
