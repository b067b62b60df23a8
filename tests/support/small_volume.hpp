// A small tmpfs mounted on a test's folder, so a test can run a real disk out of
// space. The mount lives in a mount namespace of the test process's own (the
// host never sees it) and is undone when the object is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::test {

class SmallVolume {
public:
    // Mounts `bytes` of tmpfs on `dir` (created when missing). Call it before the
    // test starts threads: without privileges it needs a user namespace, which a
    // threaded process cannot enter. On failure `skip_reason()` says why.
    SmallVolume(const std::filesystem::path& dir, std::uint64_t bytes);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Empty when mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    // The bytes an unprivileged writer may still write there.
    std::uint64_t free_bytes() const;
    // The bytes of the volume that the file at `path` takes up (0 when missing).
    static std::uint64_t space_held_by(const std::filesystem::path& path);
    // Writes a file at `path` on the volume until the volume is full.
    void fill(const std::filesystem::path& path) const;

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string skip_reason_;
};

}  // namespace kestro::test
