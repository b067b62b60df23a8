// Test keys and signatures through the release tool's signer.
#include "support/signing_key.hpp"

#include <fstream>
#include <stdexcept>

namespace kestro::test {

namespace {

// Wraps the release tool's signer for tests: the key is generated while SigningKey is constructed,
// and an error result from the signer becomes a std::runtime_error with the signer's text.
signing::Ed25519Key fresh_key() {
    auto key = signing::Ed25519Key::generate();
    if (!key) throw std::runtime_error(key.error());
    return std::move(*key);
}

}  // namespace

SigningKey::SigningKey() : key_(fresh_key()) {}

std::string SigningKey::sign_base64(std::string_view message) const {
    auto signature = key_.sign_base64(message);
    if (!signature) throw std::runtime_error(signature.error());
    return *signature;
}

void SigningKey::write_private_pem(const std::filesystem::path& file) const {
    auto pem = key_.private_pem();
    if (!pem) throw std::runtime_error(pem.error());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << *pem;
    // Closing flushes what is still buffered, so a write error that shows up this late also
    // reaches the stream state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace kestro::test
