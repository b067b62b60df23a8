// Deflate64 inflater: the same stream decodes to the same bytes however it is
// fed and read, and streams with a known content decode to that content.
#include "checks.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "archive/deflate64.hpp"
#include "zlib_compress.hpp"

namespace kestro::fuzz {

namespace {

constexpr std::size_t kMaxOutput = 2u << 20;       // decoding stops here: a bomb is not a finding
constexpr std::size_t kPiecesOutput = 256u << 10;  // tiny reads are slow: compare this much
constexpr std::size_t kScriptOutput = 256u << 10;  // enough to span the 64 KiB window a few times

struct Decoded {
    std::string bytes;
    std::optional<std::string> error;
};

// Feeds `stream` in pieces of `in_step` bytes and reads in pieces of `out_step`.
Decoded decode(std::string_view stream, std::size_t in_step, std::size_t out_step, std::size_t limit = kMaxOutput) {
    std::size_t at = 0;
    archive::Deflate64Decoder decoder(
        [&](std::uint8_t* data, std::size_t size) -> std::expected<std::size_t, std::string> {
            std::size_t n = std::min({size, in_step, stream.size() - at});
            std::copy_n(stream.data() + at, n, data);
            at += n;
            return n;
        });
    Decoded d;
    std::vector<std::uint8_t> buffer(out_step);
    while (d.bytes.size() < limit) {
        auto n = decoder.read(buffer.data(), buffer.size());
        if (!n) {
            d.error = n.error();
            break;
        }
        if (*n == 0) break;
        if (*n > out_step) {
            d.error = fmt::format("read returned {} bytes into a buffer of {}", *n, out_step);
            break;
        }
        d.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return d;
}

std::optional<std::string> compare(const Decoded& whole, const Decoded& pieces) {
    // A failed decode's partial output is thrown away, so only success must agree byte for byte.
    if (whole.error && pieces.error) return std::nullopt;
    if (whole.bytes.size() >= kMaxOutput) return std::nullopt;
    if (pieces.bytes.size() >= kPiecesOutput && !pieces.error) {
        if (whole.error || whole.bytes.compare(0, pieces.bytes.size(), pieces.bytes) != 0)
            return fmt::format("the first {} bytes differ when fed in pieces (whole: {})", pieces.bytes.size(),
                               whole.error.value_or("success"));
        return std::nullopt;
    }
    if (whole.error.has_value() != pieces.error.has_value())
        return fmt::format("fed whole: {}; fed in pieces: {}", whole.error.value_or("success"),
                           pieces.error.value_or("success"));
    if (whole.bytes != pieces.bytes)
        return fmt::format("fed whole gives {} bytes, in pieces {} bytes, and they differ", whole.bytes.size(),
                           pieces.bytes.size());
    return std::nullopt;
}

// Bits in the order deflate packs them: values LSB first, Huffman codes MSB first.
class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) bit((code >> i) & 1);
    }
    void align() {
        while (used_ != 0) bit(0);
    }
    void byte(std::uint8_t b) { bits(b, 8); }
    std::string take() {
        align();
        return std::move(out_);
    }

private:
    void bit(unsigned b) {
        if (used_ == 0) out_.push_back(0);
        out_.back() = static_cast<char>(out_.back() | (b << used_));
        used_ = (used_ + 1) % 8;
    }
    std::string out_;
    int used_ = 0;
};

void fixed_literal(BitWriter& w, unsigned symbol) {
    if (symbol < 144)
        w.code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.code(symbol - 256, 7);
    else
        w.code(0xc0 + symbol - 280, 8);
}

constexpr std::array<unsigned, 28> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                               27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
constexpr std::array<int, 28> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                           2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr std::array<unsigned, 32> kDistBase{1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                             49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<int, 32> kDistExtra{0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// A match in a fixed-code block. Lengths 3 to 257 may use codes 257-284 or
// code 285 (16 extra bits, up to 65538); distances use all 32 codes (up to 65536).
void fixed_match(BitWriter& w, unsigned length, unsigned distance, bool long_code) {
    if (long_code || length > 257) {
        fixed_literal(w, 285);
        w.bits(length - 3, 16);
    } else {
        std::size_t c = 27;
        while (kLengthBase[c] > length) --c;
        fixed_literal(w, static_cast<unsigned>(257 + c));
        w.bits(length - kLengthBase[c], kLengthExtra[c]);
    }
    std::size_t d = 31;
    while (kDistBase[d] > distance) --d;
    w.code(static_cast<std::uint32_t>(d), 5);
    w.bits(distance - kDistBase[d], kDistExtra[d]);
}

// Reads the input as a script of blocks, literals and matches, and writes the
// Deflate64 stream for it together with the bytes it must decode to.
std::pair<std::string, std::string> script_stream(std::span<const std::uint8_t> in) {
    BitWriter w;
    std::string expected;
    std::size_t i = 0;
    auto next = [&]() -> unsigned { return i < in.size() ? in[i++] : 0; };
    while (i < in.size() && expected.size() < kScriptOutput) {
        unsigned kind = next();
        bool last = i >= in.size() || (kind & 0x80);
        w.bits(last ? 1 : 0, 1);
        if ((kind & 3) == 0) {  // stored block of up to 255 bytes
            w.bits(0, 2);
            w.align();
            unsigned n = next();
            w.byte(static_cast<std::uint8_t>(n));
            w.byte(static_cast<std::uint8_t>(n >> 8));
            w.byte(static_cast<std::uint8_t>(~n));
            w.byte(static_cast<std::uint8_t>(~n >> 8));
            for (unsigned k = 0; k < n; ++k) {
                auto b = static_cast<std::uint8_t>(next());
                w.byte(b);
                expected.push_back(static_cast<char>(b));
            }
        } else {
            w.bits(1, 2);
            unsigned ops = next() + 1;
            for (unsigned k = 0; k < ops && i < in.size() && expected.size() < kScriptOutput; ++k) {
                unsigned op = next();
                if (op < 0xa0 || expected.empty()) {
                    auto b = static_cast<std::uint8_t>(op < 0xa0 ? op : next());
                    fixed_literal(w, b);
                    expected.push_back(static_cast<char>(b));
                    continue;
                }
                unsigned length = 3 + ((next() << 8 | next()) % (op >= 0xf0 ? 65536 : 255));
                unsigned distance =
                    1 + ((next() << 8 | next()) % static_cast<unsigned>(std::min<std::size_t>(expected.size(), 65536)));
                fixed_match(w, length, distance, op & 1);
                std::size_t from = expected.size() - distance;
                for (unsigned c = 0; c < length; ++c) expected.push_back(expected[from + c]);
            }
            fixed_literal(w, 256);
        }
        if (last) return {w.take(), expected};
    }
    w.bits(1, 1);  // an empty final fixed block
    w.bits(1, 2);
    fixed_literal(w, 256);
    return {w.take(), expected};
}

// zlib's streams are Deflate64 streams too when they use no match of 258: true for
// literal-only and stored output, and for any input of at most 258 bytes.
std::pair<std::string, std::string> zlib_stream(std::span<const std::uint8_t> in) {
    unsigned mode = in.empty() ? 0 : in[0] % 3;
    std::string data(reinterpret_cast<const char*>(in.data()), in.size());
    if (!data.empty()) data.erase(0, 1);
    int level = mode == 0 ? 0 : 6, strategy = mode == 1 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    if (mode == 2) data.resize(std::min<std::size_t>(data.size(), 258));
    return {zlib_compress(data, level, -15, strategy), data};
}

}  // namespace

std::optional<std::string> check_deflate64(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::nullopt;
    // The first byte picks the kind of stream and how it is fed in pieces.
    std::uint8_t pick = input[0];
    auto rest = input.subspan(1);
    std::size_t in_step = 1 + (pick & 7) * 3, out_step = 1 + ((pick >> 3) & 3) * 97;

    std::string stream;
    std::optional<std::string> expected;
    if (pick < 0x80) {
        stream.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
    } else if (pick < 0xc0) {
        std::tie(stream, expected) = zlib_stream(rest);
    } else {
        std::tie(stream, expected) = script_stream(rest);
    }

    Decoded whole = decode(stream, stream.size() + 1, 64 * 1024);
    if (auto differs = compare(whole, decode(stream, in_step, out_step, kPiecesOutput))) return differs;
    if (expected) {
        if (whole.error) return fmt::format("a valid stream fails: {}", *whole.error);
        if (whole.bytes != *expected)
            return fmt::format("decodes to {} bytes, {} expected, contents differ", whole.bytes.size(),
                               expected->size());
    }
    return std::nullopt;
}

}  // namespace kestro::fuzz
