// Windows files and folders. Text is UTF-8 inside the launcher and UTF-16 at
// every call here; the ANSI code page is never used.
#include <windows.h>
// windows.h first: the headers below need its types.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "platform/common_win32.hpp"
#include "platform/files.hpp"
#include "platform/last_error.hpp"
#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/utf16_win32.hpp"

namespace kestro::platform {

namespace {

// ERROR_DISK_QUOTA_EXCEEDED, the user's quota used up (winerror.h; mingw lacks it too).
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

}  // namespace

std::expected<void, std::string> copy_file_overwrite(const Path& from, const Path& to) {
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return std::unexpected(last_error());
    return {};
}

namespace {

// A virus scanner or indexer that has just opened a file keeps it for a moment:
// what that refuses is tried again after these waits, 770 ms in all.
constexpr DWORD kHeldRetryMs[] = {20, 50, 100, 200, 400};

// MoveFileExW, tried again while the file is held. `replacing_own` is for a file
// this program alone writes: a refused access there is most likely another
// writer's rename over the same name, over in a moment (a read-only file costs
// the waits before it fails).
[[nodiscard]] std::expected<void, std::string> move_replacing(const Path& from, const Path& to, bool replacing_own) {
    for (std::size_t retry = 0;; ++retry) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD error = ::GetLastError();
        // A folder is refused access while a file in it is open. A file refused
        // access is read-only to us or a running program, which waiting does not
        // change (the self-update child has its own schedule for that).
        const auto is_folder = [&] {
            const DWORD attributes = ::GetFileAttributesW(from.c_str());
            return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        };
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                          (error == ERROR_ACCESS_DENIED && (replacing_own || is_folder()));
        if (!held || retry == std::size(kHeldRetryMs)) return std::unexpected(error_text(static_cast<int>(error)));
        ::Sleep(kHeldRetryMs[retry]);
    }
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
    return move_replacing(from, to, /*replacing_own=*/false);
}

std::expected<void, std::string> sync_directory(const Path& dir) {
    // MOVEFILE_WRITE_THROUGH has put each rename on the disk already.
    const DWORD attributes = ::GetFileAttributesW(dir.empty() ? L"." : dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(error_text(ERROR_DIRECTORY));
    return {};
}

namespace {

// Whether another handle keeps `path` from moving with its folder: one that does
// not share deletion refuses our opening it for deletion, and a running
// program's image refuses our opening it for writing. Opening changes nothing.
bool held_now(const Path& path, bool directory) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    for (const DWORD access : {DWORD{DELETE} | (directory ? 0 : DWORD{FILE_WRITE_DATA}), DWORD{DELETE}}) {
        HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return false;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return true;
        // A read-only file refuses writing to anyone: ask about deletion alone.
        // Anything else (gone, not ours to ask) is the rename's to report.
        if (error != ERROR_ACCESS_DENIED) return false;
    }
    return false;
}

// Held beyond a scanner's moment.
bool held(const Path& path, bool directory) {
    if (!held_now(path, directory)) return false;
    for (const DWORD wait : kHeldRetryMs) {
        ::Sleep(wait);
        if (!held_now(path, directory)) return false;
    }
    return true;
}

std::optional<Path> find_held_below(const Path& dir) {
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    struct FindCloser {
        HANDLE h;
        ~FindCloser() { ::FindClose(h); }
    } closer{search};
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // A link or junction moves as itself; what it points to is not in the tree.
        if (is_link(data.dwFileAttributes)) continue;
        const Path child = dir / data.cFileName;
        const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (held(child, directory)) return child;
        if (directory) {
            if (auto below = find_held_below(child)) return below;
        }
    } while (::FindNextFileW(closer.h, &data));
    return std::nullopt;
}

// Read-only files and folders are removed too: the flag guards against users, not against us.
[[nodiscard]] std::expected<void, std::string> remove_one(const Path& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    const bool removed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!removed) return std::unexpected(last_error());
    return {};
}

[[nodiscard]] std::expected<void, std::string> remove_below(const Path& dir) {
    WIN32_FIND_DATAW data;
    UniqueHandle search(
        ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (search.get() == INVALID_HANDLE_VALUE) {
        search.release();
        return std::unexpected(last_error());
    }
    struct FindCloser {
        HANDLE h;
        ~FindCloser() { ::FindClose(h); }
    } closer{search.release()};
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const Path child = dir / data.cFileName;
        // A link or junction goes, what it points to stays.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(data.dwFileAttributes)) {
            if (auto below = remove_below(child); !below) return below;
        }
        if (auto removed = remove_one(child, data.dwFileAttributes); !removed) return removed;
    } while (::FindNextFileW(closer.h, &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<void, std::string> remove_tree(const Path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(attributes)) {
        if (auto below = remove_below(path); !below) return below;
    }
    return remove_one(path, attributes);
}

[[nodiscard]] std::expected<void, std::string> create_directories(const Path& path) {
    if (path.empty()) return {};
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return std::unexpected(error_text(ERROR_ALREADY_EXISTS));
    }
    const Path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto made = platform::create_directories(parent); !made) return made;
    }
    if (!::CreateDirectoryW(path.c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        const DWORD now = ::GetFileAttributesW(path.c_str());
        // Another process may have made it in the meantime.
        if (error == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {};
        }
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    return {};
}

std::expected<void, std::string> create_private_directory(const Path& path) {
    // A protected DACL with one entry, full control for this user, inherited by
    // everything created inside.
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::unexpected(last_error());
    UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::unexpected(last_error());
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
        return std::unexpected(last_error());
    }
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return std::unexpected(last_error());
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // CreateDirectoryW fails on any existing name, a link or a junction included.
    const BOOL created = ::CreateDirectoryW(path.c_str(), &security);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!created) return std::unexpected(error_text(static_cast<int>(error)));
    return {};
}

bool is_real_directory(const Path& path) {
    // GetFileAttributesW describes a link or junction itself, not its target.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           !is_link(attributes);
}

std::expected<void, std::string> make_executable(const Path&) { return {}; }

bool file_names_fold_case() { return true; }

std::optional<Path> find_file_in_use(const Path& tree) {
    const DWORD attributes = ::GetFileAttributesW(tree.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes)) return std::nullopt;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (held(tree, directory)) return tree;
    return directory ? find_held_below(tree) : std::nullopt;
}

namespace {

std::chrono::system_clock::time_point from_file_time(const FILETIME& time) {
    // 100-nanosecond ticks since 1601-01-01; 1970 is 11644473600 seconds later.
    const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const std::int64_t since_1970 = ticks - 116444736000000000LL;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since_1970) * 100));
}

}  // namespace

std::expected<std::vector<DirEntry>, std::string> list_directory(const Path& dir) {
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::vector<DirEntry> entries;
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        DirEntry e;
        e.path = dir / data.cFileName;
        e.name = lossy(name);
        e.is_symlink = is_link(data.dwFileAttributes);
        e.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !e.is_symlink;
        e.modified = from_file_time(data.ftLastWriteTime);
        entries.push_back(std::move(e));
    } while (::FindNextFileW(search, &data));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) return std::unexpected(error_text(static_cast<int>(error)));
    return entries;
}

namespace {

bool is_out_of_space(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kErrorDiskQuotaExceeded;
}

}  // namespace

void close_native(std::intptr_t native) {
    if (native != -1) ::CloseHandle(as_handle(native));
}

std::expected<void, std::string> OutputFile::write_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(as_handle(native_), p, chunk, &written, nullptr)) {
            const DWORD error = ::GetLastError();
            out_of_space_ = is_out_of_space(error);
            return std::unexpected(error_text(static_cast<int>(error)));
        }
        if (written == 0) return std::unexpected(error_text(ERROR_WRITE_FAULT));
        p += written;
        size -= written;
    }
    return {};
}

std::expected<void, std::string> OutputFile::copy_from(const InputFile& from, std::uint64_t expected_size) {
    // Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) exists only on ReFS; NTFS copies.
    if (from.size() != expected_size) {
        return std::unexpected(fmt::format("the file is {} bytes, not {}", from.size(), expected_size));
    }
    return copy_by_reading(from, 0, expected_size);
}

std::expected<void, std::string> OutputFile::sync() {
    if (!::FlushFileBuffers(as_handle(native_))) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> OutputFile::close() {
    if (native_ == -1) return {};
    HANDLE h = as_handle(native_);
    native_ = -1;
    if (!::CloseHandle(h)) {
        const DWORD error = ::GetLastError();
        out_of_space_ = is_out_of_space(error);
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    return {};
}

std::expected<OutputFile, std::string> create_file_no_follow(const Path& path) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return OutputFile(as_native(h));
    if (::GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(last_error());
    // An existing name: opened as itself, so that a link or junction is seen
    // and refused rather than followed, then truncated.
    h = ::CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    OutputFile file(as_native(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
    if (is_link(info.dwFileAttributes)) return std::unexpected(error_text(ERROR_CANT_RESOLVE_FILENAME));
    if (!::SetEndOfFile(h)) return std::unexpected(last_error());
    return file;
}

std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset, void* data, std::size_t size) const {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(as_handle(native_), p + done, chunk, &got, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        done += got;
        offset += got;
    }
    return done;
}

std::expected<std::size_t, std::string> InputFile::read(void* data, std::size_t size) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(as_handle(native_), data, chunk, &got, nullptr)) return std::unexpected(last_error());
    return static_cast<std::size_t>(got);
}

std::expected<InputFile, std::string> open_for_reading(const Path& path) {
    // Backup semantics open a directory too, so that it is refused with a clear text.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    UniqueHandle handle(h);
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(error_text(kErrorDirectoryNotSupported));
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return InputFile(as_native(handle.release()), size);
}

std::expected<OutputFile, std::string> open_for_resume(const Path& path) {
    // Append-only access to the file itself: a link or junction is opened as such and refused.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    OutputFile file(as_native(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
    if (is_link(info.dwFileAttributes)) return std::unexpected(error_text(ERROR_CANT_RESOLVE_FILENAME));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(error_text(kErrorDirectoryNotSupported));
    }
    return file;
}

std::expected<std::uint64_t, std::string> free_disk_space(const Path& path) {
    Path at = path.empty() ? Path(L".") : path;
    ULARGE_INTEGER available{};
    while (!::GetDiskFreeSpaceExW(at.c_str(), &available, nullptr, nullptr)) {
        // Walk up while the path is merely missing; a relative path ends at ".".
        const DWORD error = ::GetLastError();
        Path parent = at.has_relative_path() ? at.parent_path() : at;
        if (parent.empty()) parent = L".";
        if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || parent == at) {
            return std::unexpected(error_text(static_cast<int>(error)));
        }
        at = parent;
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

std::expected<OutputFile, std::string> open_for_append(const Path& path) {
    // Append-only access: every write lands at the end, also with another writer.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return OutputFile(as_native(h));
}

std::expected<void, std::string> remove_file(const Path& path) {
    if (::DeleteFileW(path.c_str())) return {};
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_READONLY) {
        return remove_one(path, attributes);
    }
    return std::unexpected(error_text(static_cast<int>(error)));
}

namespace {

// Opens every folder on the way from `base` to the regular file `relative` as
// itself and holds it in `held` without FILE_SHARE_DELETE, so none of them can be
// renamed away or swapped for a junction until `held` goes; the file itself last,
// with `file_access`. Its information, or why the walk stopped.
std::expected<BY_HANDLE_FILE_INFORMATION, std::string> hold_file_below(const Path& base, const Path& relative,
                                                                       DWORD file_access,
                                                                       std::vector<UniqueHandle>& held) {
    std::vector<Path> parts(relative.begin(), relative.end());
    const bool plain =
        !relative.has_root_name() && !relative.has_root_directory() && !parts.empty() &&
        std::none_of(parts.begin(), parts.end(), [](const Path& p) { return p.empty() || p == L"." || p == L".."; });
    if (!plain) return std::unexpected(error_text(ERROR_INVALID_PARAMETER));
    Path at = base;
    BY_HANDLE_FILE_INFORMATION info{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at /= parts[i];
        const bool last = i + 1 == parts.size();
        const DWORD share =
            last ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : (FILE_SHARE_READ | FILE_SHARE_WRITE);
        HANDLE h = ::CreateFileW(at.c_str(), last ? file_access : FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        held.emplace_back(h);
        if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
        const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_link(info.dwFileAttributes) || directory != !last) {
            return std::unexpected(std::string(last ? "not a regular file" : "not a directory"));
        }
    }
    return info;
}

}  // namespace

std::expected<void, std::string> remove_regular_file_below(const Path& base, const Path& relative) {
    std::vector<UniqueHandle> held;
    auto file = hold_file_below(base, relative, DELETE | FILE_READ_ATTRIBUTES, held);
    if (!file) return std::unexpected(file.error());
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(held.back().get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::string> hard_link_unshared_file_below(const Path& base, const Path& relative,
                                                               const Path& link) {
    std::vector<UniqueHandle> held;
    auto file = hold_file_below(base, relative, FILE_READ_ATTRIBUTES, held);
    if (!file) return std::unexpected(file.error());
    const Path at = base / relative;
    if (file->nNumberOfLinks != 1) return std::unexpected(std::string("the file has other hard links"));
    if (!::CreateHardLinkW(link.c_str(), at.c_str(), nullptr)) return std::unexpected(last_error());
    // The last name could have been renamed over meanwhile: the link must be that file.
    UniqueHandle made(::CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION linked{};
    const bool same = made.get() != INVALID_HANDLE_VALUE && made.get() != nullptr &&
                      ::GetFileInformationByHandle(made.get(), &linked) &&
                      linked.dwVolumeSerialNumber == file->dwVolumeSerialNumber &&
                      linked.nFileIndexHigh == file->nFileIndexHigh && linked.nFileIndexLow == file->nFileIndexLow &&
                      linked.nNumberOfLinks == 2;
    made.reset();
    if (!same) {
        ::DeleteFileW(link.c_str());
        return std::unexpected(std::string("the file changed while it was linked"));
    }
    return {};
}

std::expected<void, std::string> write_file_atomically(const Path& path, std::string_view content) {
    // A name of this call alone, created exclusively: two threads saving the same
    // file never share a temporary, and a file already there (a crashed run's whose
    // process number came round again, a planted one) is never reused but stepped over.
    static std::atomic<std::uint64_t> next_number{0};
    Path tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = path;
        tmp += fmt::format(".tmp-{}-{}", current_process_id(), next_number.fetch_add(1));
        h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = ::GetLastError();
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return std::unexpected(error_text(static_cast<int>(error)));
        }
    }
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_text(ERROR_FILE_EXISTS));
    OutputFile file(as_native(h));
    // Flushed before the rename, which goes through to the disk itself: after a
    // crash the name holds the old content or the whole new one.
    auto step = file.write_all(content.data(), content.size());
    if (step) step = file.sync();
    if (step) step = file.close();
    if (step) step = move_replacing(tmp, path, /*replacing_own=*/true);
    if (!step) {
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(step.error());
    }
    return {};
}

}  // namespace kestro::platform
