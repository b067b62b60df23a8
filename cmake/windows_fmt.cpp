// fmt's implementation, compiled once for the mingw-w64 build. Debian has no
// mingw build of the fmt library, and its header-only mode compiles all of this
// into every file that formats, which was half of that build's time.
#include <fmt/format-inl.h>

// The locale helpers the format functions call are templates that format-inl.h
// defines but does not instantiate.
namespace fmt::detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace fmt::detail
