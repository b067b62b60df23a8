// SHA-256 computed piece by piece, so a digest can be taken while bytes are written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kestro::download {

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    // False when the digest is not available (the library could not set it up).
    bool ok() const;
    void update(const void* data, std::size_t size);
    // 64 lower-case hex characters of everything given since construction or reset.
    std::string hex();
    // Starts again from nothing.
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestro::download
