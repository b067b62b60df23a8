// Helpers of the tool tests: reading back ZIP archives, digests, raw HTTP requests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kestro::test {

inline const std::filesystem::path kReleaseTool = KESTRO_RELEASE_BINARY;
inline const std::filesystem::path kSampleBuild = KESTRO_SAMPLE_BUILD_DIR;

// The smallest file the packer takes as a Windows x86-64 executable: a DOS header
// pointing at a PE signature with the AMD64 machine, then `rest`.
inline std::string fake_windows_executable(const std::string& rest, unsigned machine = 0x8664) {
    std::string exe(0x40, '\0');
    exe[0] = 'M';
    exe[1] = 'Z';
    exe[0x3c] = 0x40;
    exe += std::string("PE\0\0", 4);
    exe += static_cast<char>(machine & 0xff);
    exe += static_cast<char>(machine >> 8);
    return exe + rest;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct ZipItem {
    std::string content;
    unsigned mode = 0;  // permission bits as libarchive reads them
    bool is_dir = false;
};

// Every entry of a ZIP archive by name, as a reader sees it.
inline std::map<std::string, ZipItem> read_zip(const std::filesystem::path& path) {
    // In the C locale libarchive refuses (ARCHIVE_WARN, no name) UTF-8 names it cannot
    // convert to the locale's charset, although the archive flags them as UTF-8.
    static const bool utf8_locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    // The static result is kept, so the locale is set once for the whole process, and without it
    // every later call throws here as well.
    if (!utf8_locale) throw std::runtime_error("no C.UTF-8 locale");
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::map<std::string, ZipItem> items;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        ZipItem item;
        item.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
        item.mode = archive_entry_perm(entry);
        std::array<char, 65536> buffer;
        la_ssize_t got;
        // One call returns at most a buffer full, so an entry of 100000 bytes takes more than one;
        // 0 marks the end of the entry.
        while ((got = archive_read_data(a.get(), buffer.data(), buffer.size())) > 0) {
            item.content.append(buffer.data(), static_cast<std::size_t>(got));
        }
        const char* name = archive_entry_pathname_utf8(entry);
        // A name that occurs twice keeps its last entry. The name pointer belongs to the entry,
        // which the next header read reuses, hence the copy into the key.
        items[name ? name : archive_entry_pathname(entry)] = std::move(item);
    }
    return items;
}

struct CentralEntry {
    std::string name;
    unsigned made_by_system = 0;  // high byte of "version made by": 3 is Unix
    std::uint32_t external_attributes = 0;
    bool utf8_flag = false;
};

// The central directory read byte by byte, for what libarchive does not expose.
inline std::vector<CentralEntry> read_central_directory(const std::filesystem::path& path) {
    std::string z = read_file(path);
    // ZIP numbers are little-endian: bytes 34 12 give 0x1234. The casts keep bytes of 0x80 and
    // above from turning negative where char is signed.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(z.at(at)) | static_cast<unsigned char>(z.at(at + 1))
                                                                                << 8);
    };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
    };
    // Searched from the end, because the record closes the archive and the same four bytes may
    // occur by chance in earlier data.
    std::size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) throw std::runtime_error("no end of central directory in " + path.string());
    std::size_t count = u16(eocd + 10);
    std::size_t at = u32(eocd + 16);
    std::vector<CentralEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // Checks at each step that the start offset, or the lengths of the entry before, led to
        // the start of an entry.
        if (u32(at) != 0x02014b50) throw std::runtime_error("bad central directory entry");
        CentralEntry e;
        e.made_by_system = u16(at + 4) >> 8;
        e.utf8_flag = (u16(at + 8) & 0x0800) != 0;
        std::size_t name_len = u16(at + 28), extra_len = u16(at + 30), comment_len = u16(at + 32);
        e.external_attributes = u32(at + 38);
        e.name = z.substr(at + 46, name_len);
        entries.push_back(e);
        // 46 bytes are the fixed part; a name of 8 with no extra field or comment moves on by 54.
        at += 46 + name_len + extra_len + comment_len;
    }
    return entries;
}

struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;
};

// Sends `target` exactly as given (no client-side normalisation of "..") to 127.0.0.1.
inline RawResponse raw_get(int port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    // "Connection: close" asks the server to end the connection after its answer, which is what
    // ends the receive loop; on a connection kept open the loop would go on waiting.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    RawResponse r;
    auto end = response.find("\r\n\r\n");
    // Without a blank line find gives npos, so head takes the whole response and body stays empty.
    r.head = response.substr(0, end);
    if (end != std::string::npos) r.body = response.substr(end + 4);
    // In "HTTP/1.1 404 Not Found" the three characters from position 9 are "404". Any other start
    // leaves status at 0.
    if (response.starts_with("HTTP/1.1 ")) r.status = std::stoi(response.substr(9, 3));
    return r;
}

}  // namespace kestro::test
