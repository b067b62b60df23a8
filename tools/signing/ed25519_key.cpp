// Ed25519 keys and signatures through OpenSSL's EVP interface.
#include "signing/ed25519_key.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "signature/base64.hpp"

namespace kestro::signing {

// Wraps OpenSSL's Ed25519 keys: making or reading one, signing with it, and writing it out. State
// owns the EVP_PKEY and frees it exactly once, which is why it cannot be copied; Ed25519Key holds
// it through a unique_ptr. Callers get a key only from generate or from_pem, so the other methods
// can rely on its being Ed25519. OpenSSL failures while making, reading, signing or writing come
// back as error strings.
struct Ed25519Key::State {
    explicit State(EVP_PKEY* made) : key(made) {}
    ~State() { EVP_PKEY_free(key); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    EVP_PKEY* key;
};

Ed25519Key::Ed25519Key(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from key has a null state_, so it may only be destroyed or assigned to; the methods
// below dereference state_ unchecked.
Ed25519Key::Ed25519Key(Ed25519Key&&) noexcept = default;
Ed25519Key& Ed25519Key::operator=(Ed25519Key&&) noexcept = default;
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Ed25519Key::~Ed25519Key() = default;

std::expected<Ed25519Key, std::string> Ed25519Key::generate() {
    EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (made == nullptr) return std::unexpected(std::string("OpenSSL cannot make an Ed25519 key"));
    return Ed25519Key(std::make_unique<State>(made));
}

std::expected<Ed25519Key, std::string> Ed25519Key::from_pem(std::string_view pem, std::string_view source) {
    // The BIO reads straight from the caller's text without copying it, so `pem` must stay valid
    // until the key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    EVP_PKEY* read = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (read == nullptr) return std::unexpected(fmt::format("{} holds no PEM private key", source));
    // Takes ownership before the type test: an RSA key, for example, parses well, is refused
    // below, and is freed by this object on return.
    Ed25519Key key(std::make_unique<State>(read));
    if (EVP_PKEY_get_id(read) != EVP_PKEY_ED25519) {
        return std::unexpected(fmt::format("{} holds a key that is not Ed25519", source));
    }
    return key;
}

signature::PublicKey Ed25519Key::public_key() const {
    signature::PublicKey raw{};
    // Goes in as the room in the buffer; OpenSSL sets it to the bytes written.
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(state_->key, raw.data(), &size);
    return raw;
}

std::string Ed25519Key::public_base64() const { return signature::encode_base64(public_key()); }

std::expected<signature::Signature, std::string> Ed25519Key::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    signature::Signature signature{};
    std::size_t size = signature.size();
    // Ed25519 takes the whole message in one call and hashes internally, so the digest argument
    // stays null and there is no update step.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, state_->key) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        size != signature.size()) {
        return std::unexpected(std::string("OpenSSL cannot sign with the key"));
    }
    return signature;
}

std::expected<std::string, std::string> Ed25519Key::sign_base64(std::string_view message) const {
    auto signature = sign(message);
    if (!signature) return std::unexpected(signature.error());
    return signature::encode_base64(*signature);
}

std::expected<std::string, std::string> Ed25519Key::private_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher and no passphrase are given, so the PEM text holds the private key unencrypted;
    // whoever stores it must restrict access.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), state_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(std::string("OpenSSL cannot write the key"));
    }
    char* pem = nullptr;
    long length = BIO_get_mem_data(bio.get(), &pem);
    // The pointer leads into the BIO's own buffer, which is not null-terminated and goes away with
    // it, so the text is copied by length.
    return std::string(pem, static_cast<std::size_t>(length));
}

}  // namespace kestro::signing
