// Decoding speed of our Deflate64 decoder against zlib's inflate on the same content:
// kestro_inflate_bench <deflate64.zip> <deflate.zip>. Entries are decoded from memory
// into an 8192-byte buffer, as extraction does, so only the decoders are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive/deflate64.hpp"
#include "archive/zip_reader.hpp"

namespace {

using kestro::archive::ZipArchive;

// Compares two decoders in memory: load pulls every entry of one compression method out of a zip,
// and the two run functions decode those entries into a reused buffer. main first runs each
// decoder once with CRC checking, so wrong output stops the program before anything is timed, and
// then times runs without the CRC work. The size and CRC kept with each entry come from the
// archive's own records; sizes give the throughput, CRCs the check. Failures travel as exceptions
// to main, which turns them into exit status 1.
struct Blob {
    std::vector<std::uint8_t> data;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

std::vector<Blob> load(const char* path, std::uint16_t method) {
    auto file = kestro::platform::open_for_reading(path);
    // The first handle is moved into the ZipArchive below, so reading the compressed bytes
    // directly needs a second one on the same path.
    auto raw = kestro::platform::open_for_reading(path);
    if (!file || !raw) throw std::runtime_error(std::string("cannot open ") + path);
    auto zip = ZipArchive::open(std::move(*file));
    if (!zip) throw std::runtime_error(zip.error());
    std::vector<Blob> blobs;
    for (std::size_t i = 0; i < zip->size(); ++i) {
        const auto& e = zip->entry(i);
        if (e.method != method) continue;
        // The value returned on success is where this entry's compressed bytes start, and raw is
        // read from there.
        auto offset = zip->check_entry(i);
        if (!offset) throw std::runtime_error(offset.error());
        Blob b;
        b.data.resize(e.compressed_size);
        auto got = raw->read_at(*offset, b.data.data(), b.data.size());
        if (!got || *got != b.data.size()) throw std::runtime_error("short read");
        b.size = e.uncompressed_size;
        b.crc = e.crc32;
        blobs.push_back(std::move(b));
    }
    return blobs;
}

std::uint64_t total(const std::vector<Blob>& blobs) {
    std::uint64_t n = 0;
    for (const auto& b : blobs) n += b.size;
    return n;
}

// Decodes every blob once; returns the CRC of all output so the work is not elided.
std::uint32_t run_deflate64(const std::vector<Blob>& blobs, bool check) {
    std::vector<std::uint8_t> out(8192);
    std::uint32_t all = 0;
    for (const auto& b : blobs) {
        std::size_t at = 0;
        kestro::archive::Deflate64Decoder d(
            [&](std::uint8_t* data, std::size_t size) -> std::expected<std::size_t, std::string> {
                // Input is handed out until the blob is used up: for 10000 bytes and requests of
                // 8192, the calls return 8192, 1808 and then 0.
                const std::size_t n = std::min(size, b.data.size() - at);
                std::copy_n(b.data.data() + at, n, data);
                at += n;
                return n;
            });
        std::uint32_t crc = 0;
        for (;;) {
            auto n = d.read(out.data(), out.size());
            if (!n) throw std::runtime_error(n.error());
            if (*n == 0) break;
            // The CRC is carried from one buffer to the next, so after the last read it covers the
            // entry's whole output.
            if (check) crc = static_cast<std::uint32_t>(crc32_z(crc, out.data(), *n));
            // The result is the wrapping sum of the first byte of each buffer, a cheap use of the
            // output that costs the same in both decoders.
            all += out[0];
        }
        if (check && crc != b.crc) throw std::runtime_error("Deflate64 output differs");
    }
    return all;
}

std::uint32_t run_inflate(const std::vector<Blob>& blobs, bool check) {
    std::vector<std::uint8_t> out(8192);
    std::uint32_t all = 0;
    for (const auto& b : blobs) {
        z_stream zs{};
        // Negative window bits select raw deflate, because zip entries carry no zlib header or
        // trailer.
        inflateInit2(&zs, -MAX_WBITS);
        // The whole entry is supplied at once, so the loop only has to renew the output space. The
        // cast serves zlib's non-const pointer type; inflate does not write to its input.
        zs.next_in = const_cast<Bytef*>(b.data.data());
        zs.avail_in = static_cast<uInt>(b.data.size());
        std::uint32_t crc = 0;
        int r = Z_OK;
        while (r == Z_OK) {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            r = inflate(&zs, Z_NO_FLUSH);
            // The last call usually fills only part of the buffer, so the count comes from the
            // space left: 8192 - 5000 left gives 3192 bytes.
            const std::size_t n = out.size() - zs.avail_out;
            if (check) crc = static_cast<std::uint32_t>(crc32_z(crc, out.data(), n));
            all += out[0];
        }
        // Runs before either throw, so zlib's state is freed on failure too. Truncated input ends
        // the loop with a code other than Z_STREAM_END and is reported next.
        inflateEnd(&zs);
        if (r != Z_STREAM_END) throw std::runtime_error("inflate failed");
        if (check && crc != b.crc) throw std::runtime_error("inflate output differs");
    }
    return all;
}

template <typename F>
double best_seconds(F f) {
    // Starts far above a real run time so that the first round replaces it. The fastest of five
    // rounds is the one least disturbed by other work.
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <deflate64.zip> <deflate.zip>\n", argv[0]);
        return 2;
    }
    try {
        // Zip method 9 is Deflate64 and method 8 is Deflate; entries stored any other way are
        // skipped by load.
        const auto d64 = load(argv[1], 9);
        const auto d32 = load(argv[2], 8);
        run_deflate64(d64, true);
        run_inflate(d32, true);
        // Volatile writes keep the compiler from dropping the decoding whose result is otherwise
        // unused.
        volatile std::uint32_t sink = 0;
        const double t64 = best_seconds([&] { sink = sink + run_deflate64(d64, false); });
        const double t32 = best_seconds([&] { sink = sink + run_inflate(d32, false); });
        const double mb64 = static_cast<double>(total(d64)) / 1e6;
        const double mb32 = static_cast<double>(total(d32)) / 1e6;
        std::printf("deflate64 (ours): %.1f MB in %.3f s = %.0f MB/s\n", mb64, t64, mb64 / t64);
        std::printf("deflate (zlib):   %.1f MB in %.3f s = %.0f MB/s\n", mb32, t32, mb32 / t32);
        // Each rate uses its own archive's uncompressed size, so 200 MB in 1.0 s against 200 MB in
        // 0.5 s gives 0.50.
        std::printf("deflate64 speed / zlib speed = %.2f (target >= 0.50)\n", (mb64 / t64) / (mb32 / t32));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
