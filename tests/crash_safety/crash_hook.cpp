// Preloaded into a launcher process by the crash-safety test: at one chosen
// file-system step it writes a marker file and freezes, so the test can kill
// the process with SIGKILL at exactly that point.
//
// KESTRO_CRASH_AT     "<operation> <when> <path suffix>":
//                       mkdir before <dir>      before the directory is created
//                       rename before|after <destination>
//                       copy during <part of the destination>  half the bytes copied
// KESTRO_CRASH_MARKER file created (with the matched path) when the point is reached
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Point {
    std::string operation, when, suffix;
};

const Point* point() {
    static const Point* parsed = []() -> const Point* {
        const char* text = std::getenv("KESTRO_CRASH_AT");
        if (!text || !*text) return nullptr;
        std::string s(text);
        auto a = s.find(' ');
        auto b = a == std::string::npos ? a : s.find(' ', a + 1);
        if (b == std::string::npos) return nullptr;
        return new Point{s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
    }();
    return parsed;
}

bool ends_with(const char* path, const std::string& suffix) {
    std::size_t n = std::strlen(path);
    return n >= suffix.size() && std::memcmp(path + n - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool matches(const char* operation, const char* when, const char* path) {
    const Point* p = point();
    if (!p || p->operation != operation || p->when != when || !path) return false;
    if (p->operation == "copy") return std::strstr(path, p->suffix.c_str()) != nullptr;
    return ends_with(path, p->suffix);
}

// Only the first match freezes; other threads of the process go on.
[[noreturn]] void freeze(const char* path) {
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        if (const char* marker = std::getenv("KESTRO_CRASH_MARKER")) {
            int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, path, std::strlen(path));
                ::close(fd);
            }
        }
    }
    for (;;) ::pause();
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::string fd_path(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" {

int mkdir(const char* path, mode_t mode) {
    static auto next = real<int (*)(const char*, mode_t)>("mkdir");
    if (matches("mkdir", "before", path)) freeze(path);
    return next(path, mode);
}

int rename(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    if (matches("rename", "before", to)) freeze(to);
    int result = next(from, to);
    if (result == 0 && matches("rename", "after", to)) freeze(to);
    return result;
}

// std::filesystem::copy_file copies with sendfile; freezing after half of it leaves a torn file.
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    static auto next = real<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
    std::string path = fd_path(out);
    if (count > 1 && matches("copy", "during", path.c_str())) {
        if (next(out, in, offset, count / 2) > 0) freeze(path.c_str());
    }
    return next(out, in, offset, count);
}

}  // extern "C"
