// The paths and folders of Windows: UTF-16 paths, converted from and to UTF-8 here.
#include <windows.h>
// windows.h first: the headers below need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/utf16_win32.hpp"

namespace kestro::platform {

Path path_from_utf8(std::string_view utf8) { return Path(widen(utf8)); }

std::expected<std::string, std::string> path_to_utf8(const Path& path) {
    auto text = narrow(path.native(), Unpaired::Fail);
    if (!text) return std::unexpected(std::string("the path has an unpaired surrogate"));
    return *text;
}

std::string path_argument(const Path& path) { return *narrow(path.native(), Unpaired::Encode); }

std::string path_text(const Path& path) { return lossy(path.native()); }

std::expected<Path, std::string> roaming_app_data_dir() {
    // The known folder, not %APPDATA%: the environment may be stale or set by anyone.
    wchar_t* folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
    if (FAILED(hr)) {
        if (folder != nullptr) ::CoTaskMemFree(folder);
        return std::unexpected(fmt::format("no roaming application-data folder: {}", error_text(HRESULT_CODE(hr))));
    }
    Path path(folder);
    ::CoTaskMemFree(folder);
    return path;
}

Path temp_dir() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) return Path(L"C:\\Windows\\Temp");
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    // GetTempPathW ends the folder with a separator; a path of its own has none.
    while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
    return Path(buffer);
}

}  // namespace kestro::platform
