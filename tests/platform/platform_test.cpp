// The POSIX platform layer against real processes and real directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/diagnostics.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_resources.hpp"
#include "support/test_support.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Five seconds bound the wait, so a child that hangs fails its test instead of blocking the run.
std::optional<ExitInfo> wait_for(ChildProcess& child) { return test::wait_for(child, std::chrono::seconds(5)); }

TEST(SpawnProcess, PassesArgumentsVerbatimWithoutAShell) {
    TempDir dir;
    auto out = dir / "out.txt";
    // With sh -c, the first argument after the script becomes $0, here the output path, and the
    // rest become $@. printf writes each of those followed by a bar, which gives "a b|$HOME||":
    // the space did not split, the variable was not expanded, and the empty argument survives as
    // the last bare bar.
    auto child = spawn_process("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "$HOME", ""});
    ASSERT_TRUE(child) << child.error();
    auto info = wait_for(*child);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->success());
    EXPECT_EQ(read_file(out), "a b|$HOME||");
}

TEST(SpawnProcess, ReportsExitCodesAndSignals) {
    auto code = spawn_process("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(code);
    auto info = wait_for(*code);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 3u);
    EXPECT_FALSE(info->signal);

    // $$ is the shell's own process id, so the shell kills itself and ends by a signal instead of
    // an exit code.
    auto killed = spawn_process("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    info = wait_for(*killed);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->signal, 9);
    EXPECT_FALSE(info->success());
}

TEST(SpawnProcess, FailsForADirectoryAMissingFileAndANonExecutable) {
    TempDir dir;
    // The file gets the execute bit below but has neither a binary header nor a #! line, so a
    // permission check lets it pass and the exec itself must fail. An execvp-style launch would
    // hand it to sh instead and appear to succeed.
    write_file(dir / "plain.exe", "not a program");
    ::chmod((dir / "plain.exe").c_str(), 0755);
    for (const fs::path& p : {dir.path(), dir / "missing.exe", dir / "plain.exe"}) {
        SCOPED_TRACE(p.string());
        auto child = spawn_process(p, {});
        EXPECT_FALSE(child);
        if (!child) {
            EXPECT_FALSE(child.error().empty());
        }
    }
}

TEST(ProcessIsRunning, FollowsAChildUntilItEnds) {
    auto child = spawn_process("/bin/sleep", {"0.3"});
    ASSERT_TRUE(child);
    EXPECT_TRUE(process_is_running(child->pid()));
    // Still unreaped, a zombie counts as ended.
    (void)test::wait_until([&] { return !process_is_running(child->pid()); }, std::chrono::seconds(2),
                           std::chrono::milliseconds(20));
    EXPECT_FALSE(process_is_running(child->pid()));
    EXPECT_TRUE(process_is_running(current_process_id()));
    // Process id 0 is a case of its own: kill(0, 0) addresses the caller's whole process group and
    // would succeed.
    EXPECT_FALSE(process_is_running(0));
}

TEST(RunAndCapture, ReturnsStandardOutputAndEnforcesTheTimeout) {
    auto out = run_and_capture("/bin/echo", {"hello"}, std::chrono::seconds(5));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "hello\n");
    EXPECT_FALSE(run_and_capture("/bin/sleep", {"5"}, std::chrono::milliseconds(100)));
    // A nonzero exit is a failure too, even when the program ended in time.
    EXPECT_FALSE(run_and_capture("/bin/false", {}, std::chrono::seconds(5)));
}

TEST(Files, CreateNoFollowRefusesAPlantedLink) {
    TempDir dir;
    write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "link");
    // An open that followed the link would truncate the victim, which is why its content is read
    // back next.
    EXPECT_FALSE(create_file_no_follow(dir / "link"));
    EXPECT_EQ(read_file(dir / "victim"), "keep");

    auto file = create_file_no_follow(dir / "new");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("abc", 3));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_file(dir / "new"), "abc");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    write_file(dir / "f.json", "old");
    ASSERT_TRUE(write_file_atomically(dir / "f.json", "new content"));
    EXPECT_EQ(read_file(dir / "f.json"), "new content");
    // One entry means that the temporary file took the target's name and no second file stayed
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(write_file_atomically(dir / "no-such-dir" / "f.json", "x"));
}

TEST(Files, SyncDirectoryTakesAFolderAndRefusesWhatIsNone) {
    TempDir dir;
    write_file(dir / "file", "x");
    EXPECT_TRUE(sync_directory(dir.path()));
    // A plain file can be opened and synced as well, so this refusal must come from a check that
    // the path is a directory.
    EXPECT_FALSE(sync_directory(dir / "file"));
    EXPECT_FALSE(sync_directory(dir / "missing"));
}

TEST(Files, AtomicWritesOfOneFileFromManyThreadsEachLandWhole) {
    TempDir dir;
    const fs::path target = dir / "settings.json";
    // What an earlier run with this process id could have left, and a planted link.
    write_file(dir / fmt::format("settings.json.tmp-{}", current_process_id()), "leftover");
    // The link dangles on purpose: a temporary file opened through it would create "elsewhere",
    // and the check after the join looks for exactly that.
    fs::create_symlink(dir / "elsewhere", dir / fmt::format("settings.json.tmp-{}-0", current_process_id()));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes 4096 copies of its own letter, thread 2 for example only 'c', so
            // a file put together from two writers would show two letters.
            const std::string content(4096, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) {
                if (!write_file_atomically(target, content)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::string final_content = read_file(target);
    ASSERT_EQ(final_content.size(), 4096u);
    // Which thread writes last is not fixed, so the first byte names the winner and every other
    // byte must equal it.
    EXPECT_EQ(final_content.find_first_not_of(final_content[0]), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a planted link is never written through";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
        << "only the target, the leftover and the link remain";
}

TEST(Files, ListDirectoryTellsLinksAndDirectoriesApart) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    write_file(dir / "file", "x");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    auto entries = list_directory(dir.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    for (const auto& e : *entries) {
        SCOPED_TRACE(e.name);
        // The link leads to a directory, so a listing that followed links would mark "link" as a
        // directory as well and fail here.
        EXPECT_EQ(e.is_directory, e.name == "sub");
        EXPECT_EQ(e.is_symlink, e.name == "link");
        EXPECT_TRUE(e.modified);
    }
    EXPECT_FALSE(list_directory(dir / "file"));
}

TEST(Files, PrivateDirectoryIsOwnerOnlyAndNeverThroughALink) {
    TempDir dir;
    ASSERT_TRUE(create_private_directory(dir / "stage"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "stage").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. A plain mkdir with mode 0777
    // under umask 022 would give 0755, open to others for reading.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "planted");
    EXPECT_FALSE(create_private_directory(dir / "planted"));
    // Only the folder itself is one: not a link to it, nor anything else.
    EXPECT_TRUE(is_real_directory(dir / "stage"));
    EXPECT_FALSE(is_real_directory(dir / "planted"));
    write_file(dir / "file", "x");
    EXPECT_FALSE(is_real_directory(dir / "file"));
    EXPECT_FALSE(is_real_directory(dir / "missing"));
    // Removing the link takes the link alone.
    write_file(dir / "elsewhere" / "kept", "x");
    ASSERT_TRUE(remove_tree(dir / "planted"));
    // symlink_status looks at the link itself; a plain exists() would follow it and could not tell
    // a removed link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "planted")));
    EXPECT_EQ(read_file(dir / "elsewhere" / "kept"), "x");
}

TEST(Files, RemoveRegularFileBelowDeletesOnlyARegularFileReachedWithoutALink) {
    TempDir dir;
    fs::create_directories(dir / "base" / "a");
    write_file(dir / "victim", "keep");
    fs::create_directory_symlink(dir.path(), dir / "base" / "hop");
    fs::create_symlink(dir / "victim", dir / "base" / "a" / "link");
    // "hop" links back to the temporary folder, so hop/victim names the real victim through a
    // linked directory. a/link has the link as its last part, a is a directory, and a/../../victim
    // climbs out of base to the same victim.
    const fs::path refused[] = {"hop/victim", "a/link", "a", "a/../../victim", "./a/f", "", "a/missing"};
    for (const auto& relative : refused) {
        SCOPED_TRACE(relative.string());
        EXPECT_FALSE(remove_regular_file_below(dir / "base", relative));
    }
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "base" / "a" / "link"));
    // Joining paths with the / operator of std::filesystem drops the left side when the right side
    // is absolute, so base alone would not confine this one.
    EXPECT_FALSE(remove_regular_file_below(dir / "base", dir / "victim")) << "an absolute path";

    write_file(dir / "base" / "a" / "f", "x");
    EXPECT_TRUE(remove_regular_file_below(dir / "base", "a/f"));
    EXPECT_FALSE(fs::exists(dir / "base" / "a" / "f"));
}

// The result has two levels: the outer one fails when the lock file cannot be used, the inner one
// is empty when somebody else holds the lock. Only both together count as free. The probe takes
// the lock and drops it on return, so asking does not keep it.
bool lock_is_free(const fs::path& path) {
    auto probe = try_lock_file(path);
    return probe && probe->has_value();
}

TEST(FileLock, OneHolderAtATimeReleasedByDroppingOrByTheHoldersDeath) {
    TempDir dir;
    fs::path path = dir / "launcher.lock";
    {
        auto first = try_lock_file(path);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(*first);
        auto second = try_lock_file(path);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(*second) << "a second handle, even of this process, does not get it";

        // A started process does not inherit it: once ours is dropped, the lock is free
        // although the process still runs.
        auto sleeper = spawn_process("/bin/sleep", {"5"});
        ASSERT_TRUE(sleeper) << sleeper.error();
        // A lock of the flock(2) kind lives until the last copy of its descriptor is closed, so
        // one leaked into the sleeper would outlast this reset.
        first->reset();
        EXPECT_TRUE(lock_is_free(path));
        ::kill(static_cast<pid_t>(sleeper->pid()), SIGKILL);
        (void)wait_for(*sleeper);
    }

    // Another process holds it until it is killed.
    auto holder = spawn_process("/usr/bin/flock", {"-x", "-o", path.string(), "/bin/sleep", "30"});
    // The -o option makes flock close its descriptor before it runs sleep, so only the flock
    // process holds the lock. Without it the sleep that survives the SIGKILL would keep the lock
    // for up to 30 seconds, and the check after the kill would fail.
    ASSERT_TRUE(holder) << holder.error();
    (void)test::wait_until([&] { return !lock_is_free(path); }, std::chrono::seconds(2), std::chrono::milliseconds(10));
    EXPECT_FALSE(lock_is_free(path));
    ::kill(static_cast<pid_t>(holder->pid()), SIGKILL);
    (void)wait_for(*holder);
    EXPECT_TRUE(lock_is_free(path));

    // This is a failure of the outer result, not the empty inner one that means "held by another".
    auto missing_folder = try_lock_file(dir / "absent" / "launcher.lock");
    EXPECT_FALSE(missing_folder);
}

// Standard error pointed at a file for the length of one test.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const fs::path& file) : saved_(::dup(STDERR_FILENO)) {
        // O_TRUNC starts each capture with an empty file, and O_APPEND puts each write at the
        // current end of it.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStandardError() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    // A duplicate of the standard error in force before the capture; the destructor puts it back
    // and then closes the duplicate.
    int saved_;
};

TEST(Diagnostics, LinesOfConcurrentThreadsStayWholeAtAnyLength) {
    TempDir dir;
    // The lengths step across 1024 bytes: with its newline a line of 1022 takes 1023 bytes, one of
    // 1023 takes 1024 and one of 1024 takes 1025. Length and letter both belong to one thread, so
    // a torn line betrays itself by mixed letters or a wrong count.
    const std::vector<std::size_t> lengths = {0, 1, 1022, 1023, 1024, 5000};
    {
        CapturedStandardError capture(dir / "stderr.txt");
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < lengths.size(); ++t) {
            threads.emplace_back([&, t] {
                std::string line(lengths[t], static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i) write_diagnostic_line(line);
            });
        }
        for (auto& thread : threads) thread.join();
    }
    std::map<std::size_t, int> seen;
    std::istringstream in(read_file(dir / "stderr.txt"));
    for (std::string line; std::getline(in, line);) {
        ASSERT_EQ(line.find_first_not_of(line.empty() ? 'a' : line[0]), std::string::npos) << "mixed line";
        ++seen[line.size()];
    }
    // Length 0 counts too: an empty text must still produce its newline, 50 times.
    for (std::size_t length : lengths) EXPECT_EQ(seen[length], 50) << "length " << length;
}

TEST(Diagnostics, EveryLineAlsoReachesTheLogFileWholeAndItRestartsPast256KiB) {
    TempDir dir;
    // The folder does not exist yet, so the copy has to create it before the first line can land.
    const fs::path log = dir / "no folder yet" / "launcher.log";
    auto body = [&](const std::string& line) {
        // "[seconds pid] text"
        EXPECT_EQ(line.front(), '[') << line;
        auto close = line.find("] ");
        EXPECT_NE(close, std::string::npos) << line;
        EXPECT_NE(line.substr(0, close).find(fmt::format(" {}", current_process_id())), std::string::npos) << line;
        return line.substr(close + 2);
    };
    // 130 KB in all: no restart in between.
    const std::vector<std::size_t> lengths = {0, 1, 1500, 5000};
    {
        CapturedStandardError capture(dir / "stderr.txt");
        copy_diagnostics_to(log);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < lengths.size(); ++t) {
            threads.emplace_back([&, t] {
                std::string line(lengths[t], static_cast<char>('a' + t));
                for (int i = 0; i < 20; ++i) write_diagnostic_line(line);
            });
        }
        for (auto& thread : threads) thread.join();
    }
    std::map<std::size_t, int> seen;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        std::string text = body(line);
        ASSERT_EQ(text.find_first_not_of(text.empty() ? 'a' : text[0]), std::string::npos) << "mixed line";
        ++seen[text.size()];
    }
    for (std::size_t length : lengths) EXPECT_EQ(seen[length], 20) << "length " << length;

    // Up to 256 KiB the file grows; past it the next line starts a fresh one.
    CapturedStandardError capture(dir / "stderr.txt");
    // Exactly 262144 bytes is not yet past the limit, so the next line is appended. The test fills
    // the file itself, so the size must be taken from the file and not from a running count of
    // lines written.
    write_file(log, std::string(262144, 'x'));
    write_diagnostic_line("kept");
    EXPECT_EQ(read_file(log).substr(0, 262144), std::string(262144, 'x')) << "appended to";
    EXPECT_EQ(body(read_file(log).substr(262144)), "kept\n");
    // One byte more is past the limit: the old content goes and the new line stands alone.
    write_file(log, std::string(262145, 'x'));
    write_diagnostic_line("fresh");
    EXPECT_EQ(body(read_file(log)), "fresh\n");

    // An empty path turns the copy off, which also keeps later diagnostics of this process out of
    // this test's folder.
    copy_diagnostics_to({});
    write_diagnostic_line("only on standard error");
    EXPECT_EQ(body(read_file(log)), "fresh\n") << "the copy stops";
}

TEST(Paths, TempDirFollowsTmpdir) {
    {
        test::ScopedEnv tmp("TMPDIR", "/var/tmp");
        EXPECT_EQ(temp_dir(), fs::path("/var/tmp"));
    }
    test::ScopedEnv none("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

// A process held to fewer processors than the machine has (taskset, a
// container's limit) starts no more workers than it may run at once.
TEST(UsableCores, CountTheProcessorsThisProcessMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
    // The lowest processor this process may use; processor 0 can be outside the mask, and pinning
    // a thread to it could then fail.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    // The mask is the calling thread's: one thread held to one processor.
    unsigned seen = 0;
    // A thread of its own takes the narrow mask, so the test's thread keeps the full one. The join
    // comes before "seen" is read, so a plain variable is enough.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // If the mask cannot be set, "seen" stays 0 and the check below fails instead of passing
        // unnoticed.
        if (sched_setaffinity(0, sizeof one, &one) == 0) seen = platform::usable_cores();
    }).join();
    EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace kestro::platform
