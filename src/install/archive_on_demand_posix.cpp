// libarchive's functions that the tar reader calls, opened with the first tar.gz
// (see platform/on_demand_library.hpp). KESTRO_ARCHIVE_LIBRARY names the library file.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "platform/on_demand_library.hpp"

namespace {
// Defines functions under libarchive's own names and signatures that forward to the real ones, so
// callers can use the ordinary headers. They share this one library object, which finds a real
// function by its name. Functions with a fixed parameter list are written through the macro below,
// while archive_set_error takes variable arguments and therefore formats its text by hand before
// forwarding it.
kestro::platform::OnDemandLibrary archive_library(KESTRO_ARCHIVE_LIBRARY);
}  // namespace

// `params` and `args` stay in their own parentheses, as the preprocessor would otherwise split
// them at their commas. `args` repeats the names from `params` in the same order.
#define KESTRO_ARCHIVE(result, name, params, args) \
    KESTRO_ON_DEMAND_FUNCTION(archive_library, result, name, params, args)

// Parameter types must match the headers exactly, since a different list would not define the
// function declared there.
KESTRO_ARCHIVE(struct archive*, archive_read_new, (), ())
KESTRO_ARCHIVE(int, archive_read_free, (struct archive * a), (a))
KESTRO_ARCHIVE(int, archive_read_support_format_tar, (struct archive * a), (a))
KESTRO_ARCHIVE(int, archive_read_open,
               (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
                archive_close_callback* close),
               (a, data, open, read, close))
KESTRO_ARCHIVE(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry))
KESTRO_ARCHIVE(int, archive_read_data_block, (struct archive * a, const void** block, size_t* size, la_int64_t* offset),
               (a, block, size, offset))
KESTRO_ARCHIVE(struct archive*, archive_write_disk_new, (), ())
KESTRO_ARCHIVE(int, archive_write_disk_set_options, (struct archive * a, int flags), (a, flags))
KESTRO_ARCHIVE(int, archive_write_header, (struct archive * a, struct archive_entry* entry), (a, entry))
KESTRO_ARCHIVE(la_ssize_t, archive_write_data_block,
               (struct archive * a, const void* block, size_t size, la_int64_t offset), (a, block, size, offset))
KESTRO_ARCHIVE(int, archive_write_finish_entry, (struct archive * a), (a))
KESTRO_ARCHIVE(int, archive_write_close, (struct archive * a), (a))
KESTRO_ARCHIVE(int, archive_write_free, (struct archive * a), (a))
KESTRO_ARCHIVE(const char*, archive_error_string, (struct archive * a), (a))
KESTRO_ARCHIVE(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * entry), (entry))
KESTRO_ARCHIVE(const char*, archive_entry_pathname, (struct archive_entry * entry), (entry))
KESTRO_ARCHIVE(const wchar_t*, archive_entry_pathname_w, (struct archive_entry * entry), (entry))
KESTRO_ARCHIVE(const char*, archive_entry_hardlink, (struct archive_entry * entry), (entry))
KESTRO_ARCHIVE(const wchar_t*, archive_entry_hardlink_w, (struct archive_entry * entry), (entry))
KESTRO_ARCHIVE(const char*, archive_entry_symlink, (struct archive_entry * entry), (entry))
KESTRO_ARCHIVE(const wchar_t*, archive_entry_symlink_w, (struct archive_entry * entry), (entry))
KESTRO_ARCHIVE(void, archive_entry_copy_pathname, (struct archive_entry * entry, const char* path), (entry, path))
KESTRO_ARCHIVE(void, archive_entry_copy_pathname_w, (struct archive_entry * entry, const wchar_t* path), (entry, path))
KESTRO_ARCHIVE(void, archive_entry_copy_hardlink, (struct archive_entry * entry, const char* path), (entry, path))
KESTRO_ARCHIVE(void, archive_entry_copy_hardlink_w, (struct archive_entry * entry, const wchar_t* path), (entry, path))

// The message is formatted here and handed on whole.
void archive_set_error(struct archive* a, int code, const char* format, ...) {
    // Looked up once, on the first call. decltype keeps the variadic type, which matters where
    // such calls pass arguments differently.
    static const auto real = archive_library.function<decltype(&archive_set_error)>("archive_set_error");
    // vsnprintf cuts a longer message to 1023 characters and still terminates it.
    char message[1024];
    va_list rest;
    va_start(rest, format);
    std::vsnprintf(message, sizeof message, format, rest);
    va_end(rest);
    // Passed through "%s" so that a percent sign in the finished text is not read as a format
    // again.
    real(a, code, "%s", message);
}
