// Publisher input checks of kestro-release.
#include "input_checks.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <fstream>

#include "domain/launcher_version.hpp"
#include "text/ascii_case.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;

// Checks single command line values before a release is made from them, and turns a bad one into a
// message that names the option, quotes the value and says what is expected. The functions share
// no state and can be called in any order. Only check_windows_x64_executable opens a file; the
// others look at the text alone, and parse_rollout also returns the number it read.
std::expected<void, std::string> check_base_url(const std::string& option, const std::string& url) {
    std::size_t host = url.find("://");
    bool absolute = text::is_http_url(url) && host != std::string::npos && host + 3 < url.size() &&
                    url[host + 3] != '/' && url.find_first_of(" \t\r\n") == std::string::npos;
    if (absolute) return {};
    return std::unexpected(
        fmt::format("{} \"{}\" is not an absolute http:// or https:// URL: every download would fail. Give it "
                    "with its scheme and host, like https://releases.example.org",
                    option, url));
}

std::expected<void, std::string> check_launcher_version(const std::string& version) {
    if (domain::parse_launcher_version(version)) return {};
    return std::unexpected(
        fmt::format("--launcher-version \"{}\" is not three numbers like 2.3.0, the only form a launcher compares "
                    "with its own version: no launcher would update to it",
                    version));
}

std::expected<void, std::string> check_windows_x64_executable(const fs::path& file) {
    auto refuse = [&] {
        return std::unexpected(fmt::format(
            "--launcher {} is not a Windows x86-64 executable (PE, machine AMD64): launchers would replace "
            "themselves with a program that cannot start. Pass kestro-launcher-win64.exe of the Windows build",
            file.string()));
    };
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 64> dos{};
    if (!in.read(reinterpret_cast<char*>(dos.data()), dos.size()) || dos[0] != 'M' || dos[1] != 'Z') return refuse();
    // The offset of the PE header, stored with its lowest byte first: 80 00 00 00 gives 0x80. The
    // top byte is made unsigned before the shift, as 24 bits could overflow an int. An offset
    // beyond the end of the file makes the next read fail.
    std::uint32_t pe_at = dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | static_cast<std::uint32_t>(dos[0x3f]) << 24;
    std::array<unsigned char, 6> pe{};
    in.seekg(pe_at);
    if (!in.read(reinterpret_cast<char*>(pe.data()), pe.size())) return refuse();
    constexpr unsigned kMachineAmd64 = 0x8664;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0 || (pe[4] | pe[5] << 8) != kMachineAmd64) {
        return refuse();
    }
    return {};
}

std::expected<void, std::string> check_release_date(const std::string& date) {
    // Gives -1 unless all the characters asked for are digits of one number, so "1x" does not pass
    // as 1. It relies on the length check below, which runs before it is called.
    auto number = [&](std::size_t at, std::size_t size) -> int {
        int value = -1;
        auto [end, ec] = std::from_chars(date.data() + at, date.data() + at + size, value);
        return ec == std::errc() && end == date.data() + at + size ? value : -1;
    };
    bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-';
    if (shaped) {
        std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(8, 2)))};
        if (number(0, 4) >= 0 && number(5, 2) >= 0 && number(8, 2) >= 0 && day.ok()) return {};
    }
    return std::unexpected(
        fmt::format("--release-date \"{}\" is not a day of the calendar written YYYY-MM-DD, like 2026-03-05", date));
}

std::expected<int, std::string> parse_rollout(const std::string& text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "50%" is refused, as are 0, 101 and numbers too large for
    // an int.
    if (ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 100) return value;
    return std::unexpected(fmt::format(
        "--rollout needs the share of installations to offer the release to, a whole number from 1 to 100, not \"{}\"",
        text));
}

}  // namespace kestro::release_tool
