// Checking a release answer's signature text: real Ed25519 signatures (made with
// OpenSSL's library and with the openssl command), the exact bytes, two key slots.
#include "signature/answer_signature.hpp"

#include <gtest/gtest.h>

#include "signature/base64.hpp"
#include "signature/expiry.hpp"
#include "support/process_runner.hpp"
#include "support/signing_key.hpp"
#include "support/test_support.hpp"

namespace kestro::signature {
namespace {

using test::SigningKey;

// Follows a signature check from its inputs to its verdict: parse_public_keys() turns configured
// text into a list of keys, and verify_answer_signature() looks in the signature text for one that
// fits the answer's bytes under one of those keys. Both give an error text on refusal, and the
// tests compare it literally. Most signatures come from SigningKey, while one test has the openssl
// command make the key and signature as an independent source. The last test covers the UTC time
// form, which is read and written separately from the signatures.
TEST(ParsePublicKeys, TakesOneOrTwoBase64KeysAndRefusesAnythingElse) {
    SigningKey a, b;
    const std::string ka = a.public_base64(), kb = b.public_base64();
    // Blank text is a valid setting that means no keys, not an error.
    EXPECT_EQ(parse_public_keys(""), std::vector<PublicKey>{});
    EXPECT_EQ(parse_public_keys("  "), std::vector<PublicKey>{});
    EXPECT_EQ(parse_public_keys(ka), std::vector<PublicKey>{a.public_key()});
    // Blanks around a key are dropped and the keys keep their order.
    EXPECT_EQ(parse_public_keys(" " + ka + " ; " + kb + "\n"),
              (std::vector<PublicKey>{a.public_key(), b.public_key()}));

    // Keys are counted from 1 in the errors, and a trailing ";" leaves an empty second key, which
    // is refused. 40 characters decode to only 30 bytes. 33 bytes encode to 44 characters, just as
    // 32 do, so the decoded size has to be checked and not the text length. A comma does not
    // separate keys, so the whole text counts as key 1.
    const std::pair<std::string, const char*> refused[] = {
        {ka + ";" + kb + ";" + ka, "more than two keys"},
        {ka + ";", "key 2 is not the base64 of 32 bytes"},
        {ka.substr(0, 40), "key 1 is not the base64 of 32 bytes"},
        {encode_base64(std::vector<unsigned char>(33, 7)), "key 1 is not the base64 of 32 bytes"},
        {ka + "," + kb, "key 1 is not the base64 of 32 bytes"},
    };
    for (const auto& [text, error] : refused) {
        auto keys = parse_public_keys(text);
        ASSERT_FALSE(keys) << text;
        EXPECT_EQ(keys.error(), error) << text;
    }
}

TEST(VerifyAnswerSignature, HoldsOnlyForTheExactBytesAndATrustedKey) {
    SigningKey first, second, stranger;
    const std::string body = "{\"data\": {\"version\": \"6.0.0\", \"sequence\": 4}}\n";
    std::string flipped = body;
    // Index 12 is the "e" of "version", which becomes "d"; the length stays the same, so only the
    // content can give the change away.
    flipped[12] ^= 0x01;
    const std::vector<PublicKey> both = {first.public_key(), second.public_key()};
    const std::vector<PublicKey> only_first = {first.public_key()};

    struct Case {
        const char* name;
        std::string answer;
        std::string signature_text;
        std::vector<PublicKey> keys;
        const char* error;  // nullptr: trusted
    };
    // The errors keep two situations apart: a well-formed signature that fits no key, and text
    // with no signature in it at all. Lines are tried one by one, so a stranger's signature or an
    // unreadable line ahead of a good one does no harm. A signature of 64 bytes takes 88
    // characters; cut to 84 it is still valid base64, but of 63 bytes, so it does not count as a
    // signature.
    const Case cases[] = {
        {"signed by the first key", body, first.sign_base64(body) + "\n", both, nullptr},
        {"rotation: signed by the second key only", body, second.sign_base64(body), both, nullptr},
        {"both signatures, blanks and CRLF around them", body,
         "\n  " + stranger.sign_base64(body) + " \r\n\t" + first.sign_base64(body) + "\r\n\n", only_first, nullptr},
        {"a line that is no signature is skipped", body, "sig-v2:abc\n" + first.sign_base64(body), both, nullptr},
        {"one flipped byte in the answer", flipped, first.sign_base64(body), both,
         "no signature verifies with a trusted key"},
        {"one more byte than was signed", body + " ", first.sign_base64(body), both,
         "no signature verifies with a trusted key"},
        {"an unknown key", body, stranger.sign_base64(body), both, "no signature verifies with a trusted key"},
        {"the second key no longer trusted", body, second.sign_base64(body), only_first,
         "no signature verifies with a trusted key"},
        {"an empty text", body, "", both, "it holds no signature"},
        {"text that holds no signature", body, "<html>not found</html>\n", both, "it holds no signature"},
        {"a truncated signature", body, first.sign_base64(body).substr(0, 84), both, "it holds no signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_answer_signature(c.answer, c.signature_text, c.keys);
        if (c.error == nullptr) {
            // The streamed error() is evaluated only when the expectation fails, which is when
            // there is an error to read.
            EXPECT_TRUE(verified) << verified.error();
        } else {
            // An assertion rather than an expectation, because error() below may be read only
            // after a refusal.
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), c.error);
        }
    }
}

// The format is the one any publisher's tools produce, not only ours.
TEST(VerifyAnswerSignature, AcceptsASignatureMadeByTheOpensslCommand) {
    test::TempDir dir;
    const std::string body = "{\"data\": {\"version\": \"1.0.0\"}}";
    test::write_file(dir / "latest", body);
    // ASSERT_EQ needs a function that returns void, as this lambda does; a failure leaves the
    // lambda, not the test.
    auto run = [&](std::vector<std::string> args) {
        auto result = test::run_process("/usr/bin/openssl", args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
    };
    run({"genpkey", "-algorithm", "ed25519", "-out", (dir / "key.pem").string()});
    run({"pkey", "-in", (dir / "key.pem").string(), "-pubout", "-outform", "DER", "-out", (dir / "pub.der").string()});
    // With -rawin the command signs the file's bytes themselves rather than treating them as a
    // finished digest, which is what verify_answer_signature() checks against.
    run({"pkeyutl", "-sign", "-rawin", "-inkey", (dir / "key.pem").string(), "-in", (dir / "latest").string(), "-out",
         (dir / "sig.bin").string()});
    std::string der = test::read_file(dir / "pub.der");
    std::string signature = test::read_file(dir / "sig.bin");
    ASSERT_EQ(der.size(), 44u) << "an Ed25519 SubjectPublicKeyInfo ends in the 32 raw bytes";
    ASSERT_EQ(signature.size(), 64u);
    // Returns a view without a copy, so the string must outlive it. The temporary from substr()
    // below lasts until the end of its full expression, which is long enough.
    auto bytes = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    // 44 - 32 = 12 bytes of DER header come before the raw key and are cut off here.
    auto keys = parse_public_keys(encode_base64(bytes(der.substr(12))));
    ASSERT_TRUE(keys) << keys.error();

    std::string sig_text = encode_base64(bytes(signature)) + "\n";
    EXPECT_TRUE(verify_answer_signature(body, sig_text, *keys));
    // A line break after the signature is ignored, but one after the answer counts as an unsigned
    // byte.
    EXPECT_FALSE(verify_answer_signature(body + "\n", sig_text, *keys));
}

TEST(ParseUtcTime, ReadsOnlyTheExactFormOfARealTime) {
    using namespace std::chrono;
    EXPECT_EQ(parse_utc_time("2027-01-20T00:00:00Z"), sys_days{2027y / January / 20});
    // 2028 is a leap year, so 29 February is real; the same day in 2027 is among the refused texts
    // below.
    EXPECT_EQ(parse_utc_time("2028-02-29T23:59:59Z"), sys_days{2028y / February / 29} + 23h + 59min + 59s);
    EXPECT_EQ(format_utc_time(sys_days{2027y / January / 20} + 7h + 9min + 2s), "2027-01-20T07:09:02Z");
    // Apart from the empty text, each differs from the accepted form in one respect, such as a
    // missing or lower-case Z, a space for the T, an offset, or a month without its zero. 24:00:00
    // is refused too, not carried over to the next day.
    for (const char* text : {"2027-01-20T00:00:00", "2027-01-20 00:00:00Z", "2027-01-20T00:00:00+00:00",
                             "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-20T24:00:00Z",
                             "2027-01-20T00:60:00Z", "2027-1-20T00:00:00Z", "2027-01-20T00:00:00z", ""}) {
        EXPECT_FALSE(parse_utc_time(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace kestro::signature
