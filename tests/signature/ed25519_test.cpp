// The Ed25519 verifier against RFC 8032's test vectors and their tampered forms.
// The same file runs against OpenSSL's verifier (Linux) and libsodium's (the
// Windows build's), so both are held to one set of cases.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "signature/ed25519.hpp"

namespace kestro::signature {
namespace {

// Runs ed25519_verify over a table of keys, messages and signatures written in hex. bytes_of turns
// the fixed-size keys and signatures into arrays, and text_of turns messages of any length into
// strings. Two rows are valid triples, and the others swap or alter one part so that verification
// must answer false.
template <std::size_t N>
std::array<unsigned char, N> bytes_of(const std::string& hex) {
    std::array<unsigned char, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Two digits make one byte: "7200" gives 0x72 and a NUL that counts towards the length, and ""
// gives an empty message. A leftover single digit is ignored.
std::string text_of(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// RFC 8032, section 7.1, tests 1 and 2.
const std::string kKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kSignature1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";
const std::string kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kSignature2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00";

TEST(Ed25519, AcceptsExactlyTheSignedMessageByItsKey) {
    struct Case {
        const char* what;
        std::string key, message, signature;
        bool valid;
    };
    // The last hex digit goes from 0 to 1, so just the final byte of the 64 changes, from 0x00 to
    // 0x01.
    std::string flipped = kSignature2;
    flipped.back() = '1';
    const Case cases[] = {
        {"RFC 8032 test 1 (empty message)", kKey1, "", kSignature1, true},
        {"RFC 8032 test 2", kKey2, "72", kSignature2, true},
        {"another message", kKey2, "73", kSignature2, false},
        {"a longer message", kKey2, "7200", kSignature2, false},
        {"another key", kKey1, "72", kSignature2, false},
        {"a changed signature", kKey2, "72", flipped, false},
        {"another message's signature", kKey2, "72", kSignature1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto verified = ed25519_verify(bytes_of<32>(c.key), text_of(c.message), bytes_of<64>(c.signature));
        // A signature that does not match is still a successful call whose value is false. An
        // error result would mean the check itself failed, so it ends the test before the value is
        // read.
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_EQ(*verified, c.valid);
    }
}

}  // namespace
}  // namespace kestro::signature
