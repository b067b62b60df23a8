// For the Win32 files of the platform layer: text is UTF-8 inside the launcher
// and UTF-16 at every Windows call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::platform {

// What narrow() makes of an unpaired surrogate: a failure, U+FFFD, or its
// three-byte encoding (which widen() reads back as that surrogate).
enum class Unpaired { Fail, Replace, Encode };

// UTF-8 to UTF-16. An ill-formed byte becomes U+FFFD; a three-byte encoding of a
// lone surrogate (what narrow() writes with Unpaired::Encode) becomes that surrogate,
// so an argument or a path survives the trip through std::string unchanged.
std::wstring widen(std::string_view s);

// UTF-16 to UTF-8; nothing when `unpaired` is Fail and the text has an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view w, Unpaired unpaired);

// UTF-16 to UTF-8 with U+FFFD for an unpaired surrogate.
std::string lossy(std::wstring_view w);

}  // namespace kestro::platform
