// The only door to the operating system: every OS facility the launcher needs.
// platform_posix.cpp and platform_win32.cpp implement it; the build picks one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestro::platform {

using Path = std::filesystem::path;

// Paths and UTF-8 text. On Windows every path is converted between UTF-8 and
// UTF-16 here and nowhere else, never through the ANSI code page (which is what
// std::filesystem::path does with a std::string there).

// The path spelt by UTF-8 text. On Windows an encoded lone surrogate (which
// process_arguments() produces for one in the command line) stays one.
Path path_from_utf8(std::string_view utf8);

// The path as UTF-8 text, exactly; on Windows it fails for an unpaired surrogate,
// which has no UTF-8 spelling. POSIX gives the bytes as they are: a caller that
// needs valid UTF-8 checks them (text::is_valid_utf8).
[[nodiscard]] std::expected<std::string, std::string> path_to_utf8(const Path& path);

// The path as an argument for spawn_process, exact (POSIX: its bytes; Windows:
// UTF-8 that keeps a lone surrogate); path_from_utf8 reads it back.
std::string path_argument(const Path& path);

// The path for messages and logs, never failing: POSIX gives its bytes, Windows
// UTF-8 with U+FFFD for an unpaired surrogate.
std::string path_text(const Path& path);

// Of a library call that comes in a narrow and a wide form (libarchive's entry
// names), the one that takes the system's own path spelling: narrow bytes on
// POSIX, UTF-16 on Windows (whose narrow form would use the ANSI code page).
template <typename Narrow, typename Wide>
constexpr auto native_form(Narrow narrow, Wide wide) {
    if constexpr (std::is_same_v<Path::value_type, wchar_t>) {
        return wide;
    } else {
        return narrow;
    }
}

// Readable text of an OS error number (errno on POSIX, GetLastError on Windows).
std::string error_text(int code);
std::string error_text(const std::error_code& ec);

// The per-user roaming application-data folder (Windows: FOLDERID_RoamingAppData;
// POSIX: $XDG_DATA_HOME, else $HOME/.local/share). Asked afresh on every call.
[[nodiscard]] std::expected<Path, std::string> roaming_app_data_dir();

// The system temporary directory (POSIX: $TMPDIR, else /tmp; Windows: GetTempPathW).
Path temp_dir();

// The operating system's own record of the running executable.
[[nodiscard]] std::expected<Path, std::string> current_executable_path();

std::uint32_t current_process_id();

// The arguments this process was started with, argv[0] included, as UTF-8
// (Windows: the wide command line, split by the MSVC runtime's rules).
std::vector<std::string> process_arguments();

// How a process ended. On POSIX a process killed by a signal has `signal` set
// and `code` 0; on Windows `signal` is never set.
struct ExitInfo {
    std::uint32_t code = 0;
    std::optional<int> signal;
    bool success() const { return !signal && code == 0; }
};

// A readable name for a signal number ("Killed" for 9); the number alone when unknown.
std::string signal_text(int signal);

// A process this process started. Move-only; dropping it never waits and
// never kills (the child keeps running).
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(std::intptr_t native, std::uint32_t pid) : native_(native), pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    std::uint32_t pid() const { return pid_; }

    // Non-blocking: no value while the child is still running, its ExitInfo
    // once it has ended; an error when the question itself fails.
    [[nodiscard]] std::expected<std::optional<ExitInfo>, std::string> try_wait();

private:
    std::intptr_t native_ = -1;
    std::uint32_t pid_ = 0;
    std::optional<ExitInfo> reaped_;
};

// Starts `program` with `args` (not including argv[0]; no shell is involved),
// standard streams on the null device, environment and working directory
// inherited. Returns as soon as the process exists; an exec failure (missing
// file, a directory, not an executable) is reported here, not later.
[[nodiscard]] std::expected<ChildProcess, std::string> spawn_process(const Path& program,
                                                                     const std::vector<std::string>& args);

// Runs a program with args, waits at most `timeout`, and returns what it wrote to
// standard output. Used for short queries (the desktop theme), never for the application.
[[nodiscard]] std::expected<std::string, std::string> run_and_capture(const Path& program,
                                                                      const std::vector<std::string>& args,
                                                                      std::chrono::milliseconds timeout);

// True while a process with this id exists and has not ended (Windows: its exit
// code is 259). Any process, not only our children; a zombie counts as ended.
bool process_is_running(std::uint32_t pid);

// The one place diagnostics go: writes `line` and a line end to standard error in
// one piece, so lines of different threads never interleave, and appends it to the
// file of copy_diagnostics_to. Every warning and internal-error line of the
// launcher goes through here (a Windows GUI build has no console, so where they
// end up is this function's choice alone).
void write_diagnostic_line(std::string_view line) noexcept;

// From now on every diagnostic line is also appended to `log_file`, as
// "[seconds-since-1970 pid] line" (its folder created when missing; a file past
// 256 KiB is deleted first, so it starts afresh); an empty path stops the copy.
// Set once by the entry, from the data folder of its context.
void copy_diagnostics_to(const Path& log_file);

// A failure the user must see although no window can show it: a message box on
// Windows, which waits for the user; nothing elsewhere (standard error has the
// line already, and a terminal is where a POSIX user started it).
void show_failure_box(std::string_view title, std::string_view text) noexcept;

// Ends this process at once with `status`, without unwinding other threads.
[[noreturn]] void exit_process(int status);

// File operations. Every failure text is error_text() of the OS error.
[[nodiscard]] std::expected<void, std::string> copy_file_overwrite(const Path& from, const Path& to);
// Windows: a rename refused for sharing (or, of a folder, for access) is tried
// again for up to 770 ms: a virus scanner holds a file it has just seen for a moment.
[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to);
// A link it meets, `path` itself included, is removed as a link, never what it points to.
[[nodiscard]] std::expected<void, std::string> remove_tree(const Path& path);
[[nodiscard]] std::expected<void, std::string> create_directories(const Path& path);

// Creates a directory readable only by its owner (POSIX 0700) without following
// a symbolic link in its last component; fails when the path already exists.
[[nodiscard]] std::expected<void, std::string> create_private_directory(const Path& path);

// True when `path` is a directory itself, with nothing followed: a symbolic link
// to one (or, on Windows, a junction) is not. False when it cannot be asked.
bool is_real_directory(const Path& path);

// Gives the owner the right to execute a file (POSIX), leaving its other mode bits
// as they are; a no-op when it has that right already, and on Windows.
[[nodiscard]] std::expected<void, std::string> make_executable(const Path& path);

// The first file or folder of `tree` (itself included) that another program holds
// so that the tree cannot be renamed, which Windows refuses while a program runs
// from it or keeps a file in it open without sharing deletion. Windows opens each
// entry for deletion and each file for writing (which a running program's image
// refuses), asking a held one again for up to 770 ms so that a virus scanner's
// look does not count; links are not followed. POSIX, where nothing holds a
// folder: never any. What cannot be asked about counts as free.
std::optional<Path> find_file_in_use(const Path& tree);

// Whether two file names that differ only in letter case name the same file: false
// on POSIX, true on Windows.
bool file_names_fold_case();

struct DirEntry {
    Path path;
    std::string name;           // the file name as the OS gives it (POSIX: bytes; Windows: UTF-8)
    bool is_directory = false;  // the entry itself, links not followed
    bool is_symlink = false;
    std::optional<std::chrono::system_clock::time_point> modified;
};

// Lists a directory; entries whose metadata cannot be read are left out.
[[nodiscard]] std::expected<std::vector<DirEntry>, std::string> list_directory(const Path& dir);

class InputFile;

// A file opened for writing. Closes on destruction.
class OutputFile {
public:
    OutputFile() = default;
    explicit OutputFile(std::intptr_t native) : native_(native) {}
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Writes every byte, retrying interrupted and short writes.
    [[nodiscard]] std::expected<void, std::string> write_all(const void* data, std::size_t size);
    // Writes the whole of `from` (this file being empty): a copy-on-write clone
    // where the file system offers one (POSIX: FICLONE), else a copy inside the
    // kernel, else reads and writes. Fails when `from` is not `expected_size` long.
    [[nodiscard]] std::expected<void, std::string> copy_from(const InputFile& from, std::uint64_t expected_size);
    [[nodiscard]] std::expected<void, std::string> sync();
    [[nodiscard]] std::expected<void, std::string> close();
    bool is_open() const { return native_ != -1; }
    // True once a write or the close failed because the volume (or the user's
    // quota on it) is full.
    bool out_of_space() const { return out_of_space_; }

private:
    std::intptr_t native_ = -1;
    bool out_of_space_ = false;
};

// Creates or truncates a file for writing. A symbolic link in the last
// component is refused (the temporary directory is shared between users,
// so a planted link must not redirect our writes).
[[nodiscard]] std::expected<OutputFile, std::string> create_file_no_follow(const Path& path);

// A file opened for reading at explicit offsets (no shared file position, so
// readers of different parts of one file do not disturb each other).
class InputFile {
public:
    InputFile() = default;
    InputFile(std::intptr_t native, std::uint64_t size) : native_(native), size_(size) {}
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The file's size when it was opened.
    std::uint64_t size() const { return size_; }

    // Reads up to `size` bytes at `offset`, retrying interrupted and short reads;
    // returns fewer bytes only at the end of the file.
    [[nodiscard]] std::expected<std::size_t, std::string> read_at(std::uint64_t offset, void* data,
                                                                  std::size_t size) const;

    // One sequential read of up to `size` bytes; 0 at the end of the file. An
    // interrupted read is an error, not retried.
    [[nodiscard]] std::expected<std::size_t, std::string> read(void* data, std::size_t size);

private:
    friend class OutputFile;
    std::intptr_t native_ = -1;
    std::uint64_t size_ = 0;
};

// Opens an existing regular file for reading. The open never blocks (a FIFO with no
// writer does not hold it up), and whatever the opened handle turns out not to be
// a regular file (a directory, FIFO, socket or device, also reached through a link)
// is refused: the caller reads a file of known size that ends.
[[nodiscard]] std::expected<InputFile, std::string> open_for_reading(const Path& path);

// Opens an existing file to write at its end, never through a symbolic link in
// the last component (for continuing a partial download).
[[nodiscard]] std::expected<OutputFile, std::string> open_for_resume(const Path& path);

// Bytes an unprivileged user may still write on the volume that holds `path`
// (or, when it does not exist yet, its nearest existing ancestor).
[[nodiscard]] std::expected<std::uint64_t, std::string> free_disk_space(const Path& path);

// Opens a file for appending, creating it when missing.
[[nodiscard]] std::expected<OutputFile, std::string> open_for_append(const Path& path);

// Removes one file (not a directory); a missing file is an error.
[[nodiscard]] std::expected<void, std::string> remove_file(const Path& path);

// Removes base/relative only when it is a regular file reached without a link:
// `relative` names at least one component, none of them empty, "." or "..", every
// directory on the way below `base` is a real directory (a symbolic link, or a
// junction on Windows, is refused, not followed) and the last component is a
// regular file itself. Anything else is left alone and reported as an error.
// For deleting a file whose path came from somewhere we do not fully trust.
[[nodiscard]] std::expected<void, std::string> remove_regular_file_below(const Path& base, const Path& relative);

// Makes `link` a new hard link to base/relative only when that is a regular file
// reached without a link (as remove_regular_file_below: every directory on the
// way a real one, the last component a regular file itself) that has no other
// hard link, so the new name can share nothing but that one file. Anything else
// is refused and reported as an error; nothing is left at `link` then.
[[nodiscard]] std::expected<void, std::string> hard_link_unshared_file_below(const Path& base, const Path& relative,
                                                                             const Path& link);

// Replaces `path` with `content` so that a crash leaves either the old or the
// new content: a temporary file in the same directory, flushed, then renamed.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const Path& path, std::string_view content);

// An exclusive advisory lock on a file. Dropping it releases the lock; so does
// the end of the process, a crash included (the OS drops it with the handle).
// Processes this one starts do not inherit it. Move-only.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(std::intptr_t native) : native_(native) {}
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    std::intptr_t native_ = -1;
};

// Opens `path` (created when missing; its folder must exist; a symbolic link is
// refused) and takes the lock without waiting (POSIX: flock; Windows:
// LockFileEx on the first byte, LOCKFILE_FAIL_IMMEDIATELY). No value when
// another holder has it, another open handle of this process included; an
// error when the file cannot be opened or locked at all.
[[nodiscard]] std::expected<std::optional<FileLock>, std::string> try_lock_file(const Path& path);

// Opens a web address in the user's browser (xdg-open on POSIX, the shell's
// URL handler on Windows), passing it as one argument; never through a shell.
[[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);

// Wall clock in UTC, and a monotonic clock for durations and deadlines.
std::chrono::system_clock::time_point utc_now();
using MonotonicClock = std::chrono::steady_clock;
inline MonotonicClock::time_point monotonic_now() { return MonotonicClock::now(); }

// Whole seconds since 1970-01-01 UTC; 0 when the clock is earlier.
std::int64_t unix_seconds_now();

// Hands memory that was freed back to the operating system (the allocator keeps
// it otherwise), after a burst of large temporary allocations. Best effort.
void release_free_memory();

// The processors this process may run on (its affinity mask), at least 1: a
// container or `taskset` may allow fewer than the machine has.
unsigned usable_cores();

// Makes threads started from now on allocate from the one process heap instead
// of a heap each: a process of few, mostly idle threads (the window) then keeps
// fewer pages of freed memory. Call before starting threads. Best effort.
void use_one_heap_for_all_threads();

// Opens a shared library of the system by its file name ("libcurl.so.4"), its
// symbols kept to itself. It stays open for the life of the process.
[[nodiscard]] std::expected<void*, std::string> open_shared_library(const char* file_name);

// The address of the function `name` in an opened library; nullptr when absent.
void* shared_library_function(void* library, const char* name);

}  // namespace kestro::platform
