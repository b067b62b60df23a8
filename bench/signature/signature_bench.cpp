// Time per signed release answer: the Ed25519 check alone, and every check a
// launcher with keys makes (signature, decoding, sequence and expiry, the
// sequence file read) on an answer like the one kestro-release writes.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "release/signed_answer.hpp"
#include "signature/answer_signature.hpp"
#include "signature/base64.hpp"
#include "signing/ed25519_key.hpp"

namespace {

using namespace std::chrono;

// Measures four ways of checking one signed answer, from a bare OpenSSL verification to full
// acceptance with two keys. main signs this text with a key generated for the run, confirms that
// both policies accept it, and passes four closures to interleaved_microseconds, whose results
// come back in the same order. Because the signature is made at run time, the text can be edited
// without updating one, but it must still decode and its expiry must stay in the future. The
// closures refer to main's locals, which have to outlive the timing.
constexpr const char* kAnswer = R"json({
  "id": "ordune-6.0.0",
  "lastModified": "2026-03-05T07:09:02Z",
  "data": {
    "version": "6.0.0",
    "release-date": "2026-03-05",
    "summary": "Faster start-up",
    "downloads": [
      {
        "os": "windows",
        "name": "Kestro Ordune (Windows .zip)",
        "url": "https://releases.example.org/files/KestroOrdune-6.0.0-Win64.zip",
        "mirrorUrl": "https://mirror.example.org/files/KestroOrdune-6.0.0-Win64.zip",
        "sha256Url": "https://releases.example.org/files/KestroOrdune-6.0.0-Win64.zip.sha256",
        "sha256": "6fba1de8567fbaa09215042a813b1c9ea341d015ed6361d3a67bba7966802f1d"
      },
      {
        "os": "windows",
        "name": "Launcher (Windows .zip)",
        "url": "https://releases.example.org/files/KestroLauncher-2.3.0-Windows-x64.zip",
        "sha256Url": "https://releases.example.org/files/KestroLauncher-2.3.0-Windows-x64.zip.sha256",
        "sha256": "0d2c5e7a6e3b1f4c8a9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d"
      }
    ],
    "launcherVersion": "2.3.0",
    "changelogUrl": "https://releases.example.org/changelog/6.0.0.html",
    "sequence": 12,
    "expires": "2099-01-20T00:00:00Z"
  }
}
)json";

// Microseconds per call over all rounds of one body; low and high are the fastest and slowest
// round, not single calls.
struct Timing {
    double median = 0;
    double low = 0;
    double high = 0;
};

// Each round times every body once, `per_round` calls in a row, in the order rotated
// by the round, so that a busy machine slows them all alike. Microseconds per call.
std::vector<Timing> interleaved_microseconds(int rounds, int per_round,
                                             const std::vector<std::function<void()>>& bodies) {
    std::vector<std::vector<double>> results(bodies.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            // With four bodies, round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0, so no body
            // keeps a fixed place in the order. Results are filed under the body's own index,
            // which leaves the rotation invisible to the caller.
            const std::size_t b = (k + static_cast<std::size_t>(r)) % bodies.size();
            auto start = steady_clock::now();
            for (int i = 0; i < per_round; ++i) bodies[b]();
            // Averaging over the batch makes the cost of reading the clock negligible: 1000 calls
            // in 50000 us count as 50 us each.
            results[b].push_back(duration<double, std::micro>(steady_clock::now() - start).count() / per_round);
        }
    }
    std::vector<Timing> timings;
    for (auto& t : results) {
        // Sorting gives all three figures by position. Seven rounds put the median at index 3; an
        // even count would take the upper of the two middle values. At least one round is
        // required, since an empty row has no front.
        std::sort(t.begin(), t.end());
        timings.push_back({t[t.size() / 2], t.front(), t.back()});
    }
    return timings;
}

}  // namespace

int main() {
    using namespace kestro;
    const std::string body = kAnswer;
    auto key = signing::Ed25519Key::generate();
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().c_str());
        return 1;
    }
    auto signed_body = key->sign(body);
    if (!signed_body) {
        std::fprintf(stderr, "%s\n", signed_body.error().c_str());
        return 1;
    }
    const signature::PublicKey public_key = key->public_key();
    // A reference into signed_body, which therefore has to stay alive until the last timed call.
    const signature::Signature& raw = *signed_body;
    const std::string signature_text = signature::encode_base64(raw) + "\n";

    // The process id keeps runs at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("kestro-bench-signature-{}", ::getpid());
    std::filesystem::create_directories(dir);
    // The time is taken once here, so the timed calls compare the expiry with a fixed moment.
    release::TrustPolicy one_key{{public_key}, dir / "release-sequence", system_clock::now()};
    // During a rotation the signing key may be the second one tried: two verifications.
    release::TrustPolicy rotation = one_key;
    // Goes in front of the real key, making that one second. Its first byte is set below; it only
    // has to be a key that did not sign the answer.
    rotation.keys.insert(rotation.keys.begin(), signature::PublicKey{});
    rotation.keys[0][0] = 1;
    // The timed closures discard their results, so a refusal that returned early would pass for a
    // fast check. Both policies are proved to accept first.
    if (!release::accept_signed_answer(body, signature_text, one_key) ||
        !release::accept_signed_answer(body, signature_text, rotation)) {
        std::fprintf(stderr, "the benchmark answer does not verify\n");
        return 1;
    }

    // The library's own cost of one verification, with the key loaded once.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> loaded(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
    constexpr int kRounds = 7;
    // The order of these closures is relied on below: t[0] is the bare verification, t[2] every
    // check with one key, and names follows the same sequence.
    const auto t = interleaved_microseconds(
        kRounds, 1000,
        {[&] {
             std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
             // The digest argument is null because Ed25519 does its own hashing and takes the
             // message in one call. The context is new for each call, while the key is loaded once
             // outside.
             EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, loaded.get());
             (void)EVP_DigestVerify(c.get(), raw.data(), raw.size(),
                                    reinterpret_cast<const unsigned char*>(body.data()), body.size());
         },
         [&] { (void)signature::verify_answer_signature(body, signature_text, one_key.keys); },
         [&] { (void)release::accept_signed_answer(body, signature_text, one_key); },
         [&] { (void)release::accept_signed_answer(body, signature_text, rotation); }});
    const double raw_verify = t[0].median;
    const double every_check = t[2].median;
    // Only after the timing, because both policies name a file inside this folder.
    std::filesystem::remove_all(dir);

    std::printf("machine: %u cores; every check runs on one thread\n", std::thread::hardware_concurrency());
    // The 1000 in this text repeats the per-round argument above and has to change with it.
    std::printf("answer: %zu bytes; median and spread of %d interleaved rounds of 1000 calls\n", body.size(), kRounds);
    const char* names[] = {"OpenSSL Ed25519 verification, key loaded once:", "signature text check, one key:",
                           "every check of a signed answer, one key:", "every check, two keys, signed by the second:"};
    // Runs over the timings, so names needs an entry for each closure.
    for (std::size_t k = 0; k < t.size(); ++k) {
        std::printf("%-47s %8.1f us  (%.1f to %.1f)\n", names[k], t[k].median, t[k].low, t[k].high);
    }
    // The verdict is only printed; the exit status stays 0 above the target.
    std::printf("verification time per answer: %.1f us (target <= 100 us): %s\n", every_check,
                every_check <= 100.0 ? "ok" : "ABOVE TARGET");
    // A ratio of 1.20, say 60 us against 50 us, means the other checks add a fifth to the bare
    // verification.
    std::printf("time ratio every check / one OpenSSL verification: %.2f\n", every_check / raw_verify);
    return 0;
}
