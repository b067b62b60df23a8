// Files and folders: whole-file operations, listing, and the files the launcher reads and writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"

namespace kestro::platform {

// File operations. Every failure text is error_text() of the OS error.
[[nodiscard]] std::expected<void, std::string> copy_file_overwrite(const Path& from, const Path& to);
// Windows: a rename refused for sharing (or, of a folder, for access) is tried
// again for up to 770 ms: a virus scanner holds a file it has just seen for a moment.
[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to);
// Puts the folder's entries (a rename into it, a new name) on the disk, so that a
// crash cannot bring back what was there before. Windows: renames already go
// through to the disk (rename_replace writes through), so this only checks `dir` is a folder.
[[nodiscard]] std::expected<void, std::string> sync_directory(const Path& dir);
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
    // copy_from's last resort: from byte `done` to `expected_size` through a buffer.
    [[nodiscard]] std::expected<void, std::string> copy_by_reading(const InputFile& from, std::uint64_t done,
                                                                   std::uint64_t expected_size);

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

}  // namespace kestro::platform
