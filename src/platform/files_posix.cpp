// POSIX files and folders: descriptors opened without following links where it matters.
#include "platform/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/last_error.hpp"
#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace kestro::platform {

namespace fs = std::filesystem;

// The copy writes into an existing `to` rather than swapping in a new file, so a failure part way
// can leave it incomplete; write_file_atomically is the one that guards against that. Both names
// being the same file is an error.
std::expected<void, std::string> copy_file_overwrite(const Path& from, const Path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

// One rename call, no waits: POSIX replaces an existing `to` in a single step, open or not. Across
// file systems it fails with EXDEV, and nothing is copied instead.
[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> sync_directory(const Path& dir) {
    // An empty path, as parent_path() gives for a bare file name, means the current directory.
    // O_DIRECTORY makes the open fail for anything but a folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    const bool synced = ::fsync(fd) == 0;
    // The text is taken before the close, which may overwrite errno.
    const std::string error = synced ? std::string() : last_error();
    ::close(fd);
    if (!synced) return std::unexpected(error);
    return {};
}

// A path that does not exist counts as removed: remove_all then deletes nothing and leaves `ec`
// clear.
std::expected<void, std::string> remove_tree(const Path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

// Makes each missing parent as well; a directory that is already there is success, unlike in
// create_private_directory.
[[nodiscard]] std::expected<void, std::string> create_directories(const Path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

std::expected<void, std::string> create_private_directory(const Path& path) {
    // mkdir never follows a link in its last component: an existing link fails with EEXIST.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(last_error());
    return {};
}

// lstat describes a link itself, so a link to a directory gives false, as does any failure to ask.
bool is_real_directory(const Path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_names_fold_case() { return false; }

// A running program or an open file never keeps its folder from being renamed here.
std::optional<Path> find_file_in_use(const Path&) { return std::nullopt; }

// stat and chmod both follow a link, so it is the target's mode that is read and changed.
std::expected<void, std::string> make_executable(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if ((st.st_mode & S_IXUSR) != 0) return {};  // nothing to write, also on read-only media
    // The mask 07777 drops the file type bits from st_mode and keeps the permission, set-id and
    // sticky bits: 0644 becomes 0744.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return std::unexpected(last_error());
    return {};
}

// Entries come in whatever order the system gives them, without "." and "..". An error while
// stepping through the folder fails the whole call, so a partial list is never returned as
// complete.
std::expected<std::vector<DirEntry>, std::string> list_directory(const Path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(error_text(ec));
    std::vector<DirEntry> entries;
    // A failed increment turns `it` into the end iterator and sets `ec`, so the loop stops and the
    // check after it reports the error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const Path& p = it->path();
        struct stat st {};
        // The entry may have vanished since it was listed; it is skipped without touching `ec`.
        // lstat also makes the flags below describe a link, not its target.
        if (::lstat(p.c_str(), &st) != 0) continue;
        DirEntry e;
        e.path = p;
        e.name = p.filename().string();
        e.is_directory = S_ISDIR(st.st_mode);
        e.is_symlink = S_ISLNK(st.st_mode);
        // Seconds and nanoseconds are added, then cut to the system clock's tick: 5 s and
        // 250000000 ns is 5.25 s after the 1970 epoch.
        e.modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back(std::move(e));
    }
    if (ec) return std::unexpected(error_text(ec));
    return entries;
}

// -1 stands for "nothing open" and is skipped. A close error is dropped here; OutputFile::close
// reports it.
void close_native(std::intptr_t native) {
    if (native != -1) ::close(static_cast<int>(native));
}

std::expected<void, std::string> OutputFile::write_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    // A short write moves `p` on and shrinks `size`: of 10 bytes with 4 taken, the next call
    // offers the last 6. A failure may therefore leave the first part written. Size 0 succeeds
    // without a call.
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(native_), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            out_of_space_ = errno == ENOSPC || errno == EDQUOT;
            return std::unexpected(last_error());
        }
        // No progress and no errno: reported as EIO, since trying again could loop forever.
        if (n == 0) return std::unexpected(error_text(EIO));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Tries the cheapest way first: a clone of the whole file, then copy_file_range, then
// copy_by_reading. The size is asked of the open descriptor now, not taken from from.size(), so a
// file that changed since it was opened is refused before a byte is written.
std::expected<void, std::string> OutputFile::copy_from(const InputFile& from, std::uint64_t expected_size) {
    const int in = static_cast<int>(from.native_);
    const int out = static_cast<int>(native_);
    struct stat st {};
    if (::fstat(in, &st) != 0) return std::unexpected(last_error());
    if (static_cast<std::uint64_t>(st.st_size) != expected_size) {
        return std::unexpected(fmt::format("the file is {} bytes, not {}", st.st_size, expected_size));
    }
    // Any clone failure, whatever its errno, just leads on to copying.
    if (::ioctl(out, FICLONE, in) == 0) return {};
    std::uint64_t done = 0;
    // copy_file_range moves the bytes inside the kernel (and clones on some file
    // systems); where it cannot, plain reads and writes do.
    while (done < expected_size) {
        // The null offsets make the call use and advance both descriptors' own positions, so
        // `from` must still be at its start: an earlier read() on it would shift what is copied.
        // It may move fewer bytes than asked, hence the loop.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, expected_size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // These errors mean the kernel cannot copy between this pair of files. The fallback is
        // taken only before the first byte has moved; later the same errors are failures.
        if (n < 0 && done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        if (n < 0) {
            out_of_space_ = errno == ENOSPC || errno == EDQUOT;
            return std::unexpected(last_error());
        }
        // Zero means the end of `from` came before expected_size, so it was cut after the fstat
        // above; without this the loop would not end.
        if (n == 0) return std::unexpected(std::string("the file became shorter while it was copied"));
        done += static_cast<std::uint64_t>(n);
    }
    // After a complete kernel copy `done` equals expected_size and no bytes are left for this
    // call; after the break above it is 0 and the whole file is.
    return copy_by_reading(from, done, expected_size);
}

// Covers this file only; a newly created or renamed name needs sync_directory on its folder too.
std::expected<void, std::string> OutputFile::sync() {
    if (::fsync(static_cast<int>(native_)) != 0) return std::unexpected(last_error());
    return {};
}

// Closing twice is harmless: the second call finds -1 and succeeds. Call this rather than leaving
// it to the destructor when the result matters, as some file systems report a failed write only
// here.
std::expected<void, std::string> OutputFile::close() {
    if (native_ == -1) return {};
    int fd = static_cast<int>(native_);
    // Cleared before the close, so that even after an error the destructor does not close the
    // number again, which may by then belong to another file.
    native_ = -1;
    // Linux has released the descriptor even when close reports EINTR, so that counts as closed
    // and is not retried.
    if (::close(fd) != 0 && errno != EINTR) {
        out_of_space_ = errno == ENOSPC || errno == EDQUOT;
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<OutputFile, std::string> create_file_no_follow(const Path& path) {
    // O_NOFOLLOW makes a link in the last component fail with ELOOP; links in the folders before
    // it are still followed. The umask can take bits away from 0644.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(last_error());
    return OutputFile(fd);
}

// pread takes the offset with each call and leaves the descriptor's position alone, so read() is
// not disturbed. A result below `size` means the end of the file was met, not an error.
std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset, void* data, std::size_t size) const {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // An offset that off_t cannot hold would turn negative in the cast; it is treated as past
        // the end of the file.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        ssize_t n = ::pread(static_cast<int>(native_), p + done, size - done, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return done;
}

// Uses and advances the descriptor's position, and may return less than `size` before the end;
// only 0 marks the end.
std::expected<std::size_t, std::string> InputFile::read(void* data, std::size_t size) {
    ssize_t n = ::read(static_cast<int>(native_), data, size);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

std::expected<InputFile, std::string> open_for_reading(const Path& path) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. The type is
    // asked of the opened file, so a swap after a check cannot slip a device in.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::string error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? error_text(EISDIR) : std::string("not a regular file"));
    }
    // O_NONBLOCK was needed for the open alone; the other status flags are kept as they are.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        std::string error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return InputFile(fd, static_cast<std::uint64_t>(st.st_size));
}

std::expected<void, std::string> remove_file(const Path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

namespace {

// The regular file `relative` below `base`: its folder (a descriptor that closes
// with it), its last name and its status. Each folder is opened relative to the
// one before with O_NOFOLLOW, so a link swapped in after a check cannot lead
// elsewhere, and the file itself is not followed either.
struct FileBelow {
    // Owned: the destructor closes it, and -1 means none. A move leaves -1 behind, so exactly one
    // object closes the descriptor.
    int dir = -1;
    std::string name;
    struct stat st {};
    FileBelow() = default;
    FileBelow(const FileBelow&) = delete;
    FileBelow& operator=(const FileBelow&) = delete;
    FileBelow(FileBelow&& other) noexcept
        : dir(std::exchange(other.dir, -1)), name(std::move(other.name)), st(other.st) {}
    ~FileBelow() {
        if (dir >= 0) ::close(dir);
    }
};

// For "a/b/c.txt" it opens `a` below `base`, then `b` below `a`, and returns `b` with the name
// "c.txt". `base` itself is the caller's word: a link there is followed.
std::expected<FileBelow, std::string> open_regular_file_below(const Path& base, const Path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    // A trailing slash gives an empty last part, so "a/" is refused along with "../x" and an
    // absolute path.
    const bool plain = !relative.is_absolute() && !parts.empty() &&
                       std::none_of(parts.begin(), parts.end(),
                                    [](const std::string& p) { return p.empty() || p == "." || p == ".."; });
    if (!plain) return std::unexpected(error_text(EINVAL));
    FileBelow file;
    file.dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file.dir < 0) return std::unexpected(last_error());
    // Stops before the last part, which is the file. For a single name the loop does not run and
    // the folder stays `base`.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(file.dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The early returns need no close: `file` still owns the last folder opened.
        if (next < 0) return std::unexpected(last_error());
        ::close(file.dir);
        file.dir = next;
    }
    file.name = parts.back();
    if (::fstatat(file.dir, file.name.c_str(), &file.st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(file.st.st_mode)) return std::unexpected(std::string("not a regular file"));
    return file;
}

}  // namespace

std::expected<void, std::string> remove_regular_file_below(const Path& base, const Path& relative) {
    auto file = open_regular_file_below(base, relative);
    if (!file) return std::unexpected(file.error());
    // Relative to the held folder, so renaming a parent cannot redirect it. Flag 0 refuses a
    // directory, and a link put at the name since the check is removed as itself.
    if (::unlinkat(file->dir, file->name.c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> hard_link_unshared_file_below(const Path& base, const Path& relative,
                                                               const Path& link) {
    auto file = open_regular_file_below(base, relative);
    if (!file) return std::unexpected(file.error());
    // The count must be 1 now, and exactly 2 once the new name exists.
    if (file->st.st_nlink != 1) return std::unexpected(std::string("the file has other hard links"));
    // Without AT_SYMLINK_FOLLOW: a link swapped in meanwhile is linked as itself,
    // and the check below finds it.
    if (::linkat(file->dir, file->name.c_str(), AT_FDCWD, link.c_str(), 0) != 0) return std::unexpected(last_error());
    struct stat made {};
    // Device and inode together identify a file, so both must match the one checked earlier; a
    // count other than 2 means another name came or went in between. linkat fails on an existing
    // `link`, so the name removed on a mismatch is the one made here.
    if (::lstat(link.c_str(), &made) != 0 || made.st_dev != file->st.st_dev || made.st_ino != file->st.st_ino ||
        made.st_nlink != 2) {
        ::unlink(link.c_str());
        return std::unexpected(std::string("the file changed while it was linked"));
    }
    return {};
}

std::expected<OutputFile, std::string> open_for_resume(const Path& path) {
    // Without O_CREAT a missing file is an error, and without O_TRUNC what is already there stays.
    // O_APPEND puts each write at the current end.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error());
    return OutputFile(fd);
}

std::expected<std::uint64_t, std::string> free_disk_space(const Path& path) {
    Path at = path.empty() ? Path(".") : path;
    struct statvfs vfs {};
    while (::statvfs(at.c_str(), &vfs) != 0) {
        // Walk up while the path is merely missing; "a/b" ends at ".", "/a/b" at "/".
        Path parent = at.has_relative_path() ? at.parent_path() : at;
        if (parent.empty()) parent = ".";
        // Only ENOENT walks up. Something like a file used as a folder (ENOTDIR) is reported, and
        // a parent equal to `at` means there is nowhere left to go.
        if (errno != ENOENT || parent == at) return std::unexpected(last_error());
        at = parent;
    }
    // f_bavail leaves out the blocks reserved for root, and counts in units of f_frsize: 1000
    // blocks of 4096 bytes are 4096000.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::expected<OutputFile, std::string> open_for_append(const Path& path) {
    // Unlike open_for_resume, this creates a missing file and follows a link in the last
    // component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    return OutputFile(fd);
}

// The name ends up on a new file: a link at `path` is replaced rather than written through, and
// the old file's mode is not carried over.
std::expected<void, std::string> write_file_atomically(const Path& path, std::string_view content) {
    Path dir = path.parent_path();
    // A name of this call alone, created exclusively: two threads saving the same
    // file never share a temporary, and a file or link already there (a crashed
    // run's, a planted one) is never reused but stepped over.
    static std::atomic<std::uint64_t> next_number{0};
    Path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path;
        // Process 4242 saving "state.json" tries "state.json.tmp-4242-0", then "-1" if that is
        // taken. Staying in the same folder keeps the rename within one file system.
        tmp += fmt::format(".tmp-{}-{}", current_process_id(), next_number.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        // Only a taken name is worth another number; a missing folder or a refused access would
        // fail the same way each time.
        if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
    }
    if (fd < 0) return std::unexpected(error_text(EEXIST));
    OutputFile file(fd);
    // The order matters: the content must be on the disk before the rename shows it under `path`,
    // or a crash could leave the name with an incomplete file. Each step runs only if the one
    // before succeeded, so `step` keeps the first error and `path` is untouched until the rename.
    auto step = file.write_all(content.data(), content.size());
    if (step) step = file.sync();
    if (step) step = file.close();
    if (step) step = rename_replace(tmp, path);
    if (!step) {
        ::unlink(tmp.c_str());
        return std::unexpected(step.error());
    }
    // Persist the rename itself: without this a crash can bring back the old name.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new content is already in place under `path`, so a failure to open or flush
    // the folder does not fail the call.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace kestro::platform
