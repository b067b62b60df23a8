// Deflate64 decoder: the codes that differ from Deflate, the 64 KiB window, chunked
// input and output, and corrupt streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive/deflate64.hpp"
#include "archive/zip_reader.hpp"
#include "support/test_support.hpp"

namespace kestro::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a deflate bit stream: values least-significant bit first, Huffman codes
// most-significant bit first.
class BitWriter {
public:
    // For numbers such as header fields and extra bits: bits(2, 2) writes 0 and then 1.
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) put((value >> i) & 1);
    }
    // For Huffman codes, in the opposite order to bits(): code(2, 2) writes 1 and then 0.
    void code(std::uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) put((code >> i) & 1);
    }
    void align() {
        while (used_ != 0) put(0);
    }
    // `data` may hold at most 65535 bytes, because its length goes into a 16-bit field. The bytes
    // can be appended straight to `out_` since align() and the two 16-bit fields leave the stream
    // on a byte boundary.
    void stored_block(const Bytes& data, bool final) {
        bits(final ? 1 : 0, 1);
        bits(0, 2);
        align();
        bits(static_cast<std::uint32_t>(data.size()), 16);
        bits(static_cast<std::uint32_t>(~data.size() & 0xFFFF), 16);
        out_.insert(out_.end(), data.begin(), data.end());
    }
    // A symbol of the fixed literal/length code.
    void fixed_symbol(unsigned sym) {
        // The four ranges have their own first code and length: "a" (97) becomes 0x91 in 8 bits,
        // 256 becomes 0 in 7 bits, and 285 becomes 0xC5 in 8 bits.
        if (sym < 144)
            code(0x30 + sym, 8);
        else if (sym < 256)
            code(0x190 + sym - 144, 9);
        else if (sym < 280)
            code(sym - 256, 7);
        else
            code(0xC0 + sym - 280, 8);
    }
    // Writes the symbol alone; extra bits, where the symbol has them, must follow from the caller
    // through bits().
    void fixed_distance(unsigned sym) { code(sym, 5); }
    Bytes finish() {
        align();
        return out_;
    }

private:
    void put(unsigned bit) {
        // A byte is added only when a bit needs it, so a stream that ends on a boundary gets no
        // empty byte at its end.
        if (used_ == 0) out_.push_back(0);
        out_.back() = static_cast<std::uint8_t>(out_.back() | (bit << used_));
        used_ = (used_ + 1) % 8;
    }
    Bytes out_;
    // Bits taken in the last byte of `out_`, from 0 to 7; 0 means that the next bit opens a new
    // byte.
    unsigned used_ = 0;
};

// A source handing out at most `step` bytes per call.
Deflate64Decoder::Source memory_source(const Bytes& data, std::size_t step = SIZE_MAX) {
    // The position is shared, so copies of the returned function go on from the same place. `data`
    // is held by reference and must outlive the source. Once it is used up, each call returns 0.
    auto at = std::make_shared<std::size_t>(0);
    return [&data, at, step](std::uint8_t* out, std::size_t size) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({size, step, data.size() - *at});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(*at), n, out);
        *at += n;
        return n;
    };
}

// Reads until the decoder returns 0, which marks the end. On an error, the output gathered so far
// is dropped and only the error text comes back.
std::expected<Bytes, std::string> decode(const Bytes& stream, std::size_t out_chunk = 8192,
                                         std::size_t in_step = SIZE_MAX) {
    Deflate64Decoder decoder(memory_source(stream, in_step));
    Bytes out;
    Bytes buffer(out_chunk);
    for (;;) {
        auto n = decoder.read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
Bytes pattern(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    return data;
}

TEST(Deflate64, LengthCode285CarriesSixteenExtraBits) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);  // fixed codes
    w.fixed_symbol('a');
    w.fixed_symbol(285);
    w.bits(65535, 16);  // 3 + 65535 = 65538, the longest match
    // Distance symbol 0 means distance 1, so the match overlaps itself and repeats the single "a"
    // 65538 times.
    w.fixed_distance(0);
    w.fixed_symbol(285);
    w.bits(0, 16);  // 3
    w.fixed_distance(0);
    w.fixed_symbol(256);
    auto out = decode(w.finish());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, Bytes(1 + 65538 + 3, 'a'));
}

TEST(Deflate64, DistanceCodes30And31ReachAcrossTheWholeWindow) {
    // More history than one decoding chunk, so the window slides before the matches.
    Bytes history = pattern(400000, 7);
    BitWriter w;
    // 60000 bytes fit the 16-bit length of a stored block. The 400000 bytes make six full blocks
    // and one of 40000, none marked final because the fixed block follows.
    for (std::size_t at = 0; at < history.size(); at += 60000) {
        w.stored_block(Bytes(history.begin() + static_cast<std::ptrdiff_t>(at),
                             history.begin() + static_cast<std::ptrdiff_t>(std::min(at + 60000, history.size()))),
                       false);
    }
    w.bits(1, 1);
    w.bits(1, 2);
    // The first five fields go into the stream; `length` and `distance` are what they must decode
    // to. Distance code 30 starts at 32769 and 31 at 49153, each with 14 extra bits, so 31 with
    // 16383 gives 65536. Length 285 starts at 3, so 997 extra gives 1000.
    struct Match {
        unsigned length_symbol, length_extra_bits, length_extra;
        unsigned distance_symbol, distance_extra;
        std::size_t length, distance;
    };
    const Match matches[] = {
        {264, 0, 0, 30, 0, 10, 32769},              // code 30, its base
        {257, 0, 0, 30, 16383, 3, 49152},           // code 30, its top
        {285, 16, 997, 31, 100, 1000, 49253},       // code 31
        {285, 16, 65535, 31, 16383, 65538, 65536},  // the farthest back, the longest
    };
    Bytes expected = history;
    for (const Match& m : matches) {
        w.fixed_symbol(m.length_symbol);
        // With a count of 0, as for symbols 264 and 257, this writes nothing.
        w.bits(m.length_extra, m.length_extra_bits);
        w.fixed_distance(m.distance_symbol);
        w.bits(m.distance_extra, 14);
        // Copies byte by byte because a match may be longer than its distance: the last one takes
        // 65538 bytes from 65536 back, so its final two bytes repeat bytes that it has just
        // produced.
        for (std::size_t i = 0; i < m.length; ++i) expected.push_back(expected[expected.size() - m.distance]);
    }
    w.fixed_symbol(256);
    const Bytes stream = w.finish();
    // The first size needs many reads; the second has room for the whole output of 466551 bytes in
    // one buffer.
    for (std::size_t chunk : {std::size_t{8192}, std::size_t{1000003}}) {
        SCOPED_TRACE(chunk);
        auto out = decode(stream, chunk);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(*out == expected);
    }
}

TEST(Deflate64, DecodesDynamicBlocksWhateverTheChunkSizes) {
    // zlib's output is valid Deflate64 as long as no match reaches 258 bytes, which
    // random words never repeat for; it exercises dynamic tables and sub-tables.
    std::mt19937 rng(3);
    const char* words[] = {"kestro", "ordune", "pixel", "stack", "launcher", "window", "x", "qz", "\n"};
    std::string text;
    while (text.size() < 150000) {
        text += words[rng() % 9];
        text += static_cast<char>('a' + rng() % 26);
        text += ' ';
    }
    Bytes raw(text.begin(), text.end());
    // The buffer must take everything in a single call, since deflate() returns Z_STREAM_END below
    // only if it could finish.
    Bytes stream(compressBound(static_cast<uLong>(raw.size())) + 64);
    z_stream zs{};
    // Negative window bits make zlib write a raw deflate stream, without the zlib header and
    // checksum that the decoder would take for block data.
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    zs.next_in = raw.data();
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = stream.data();
    zs.avail_out = static_cast<uInt>(stream.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    stream.resize(zs.total_out);
    deflateEnd(&zs);

    struct Case {
        std::size_t out_chunk, in_step;
    };
    // An output size of 1 forces the decoder to pause within matches, and an input step of 1 to
    // wait for more input within codes. None of this may change the result.
    for (const Case c : {Case{8192, SIZE_MAX}, Case{1, SIZE_MAX}, Case{777, 1}, Case{65536, 13}}) {
        SCOPED_TRACE(testing::Message() << "output " << c.out_chunk << ", input " << c.in_step);
        auto out = decode(stream, c.out_chunk, c.in_step);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(*out == raw);
    }
}

TEST(Deflate64, RejectsCorruptStreams) {
    // Starts a final block with fixed codes and lets `body` write the symbols, including the
    // end-of-block symbol where a case wants one.
    auto fixed = [](auto&& body) {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        body(w);
        return w.finish();
    };
    // A complete single-block stream cut short.
    Bytes whole = fixed([](BitWriter& w) {
        for (char c : std::string("a fairly long run of literal text that spans bytes")) w.fixed_symbol(c);
        w.fixed_symbol(256);
    });
    // Each of these literals takes 8 bits, so half the stream ends among them, well before the
    // end-of-block symbol.
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));

    Bytes bad_type;
    {
        BitWriter w;
        w.bits(1, 1);
        // Deflate defines block types 0 to 2 only.
        w.bits(3, 2);
        bad_type = w.finish();
    }
    Bytes bad_stored;
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(0, 2);
        w.align();
        w.bits(10, 16);
        w.bits(10, 16);  // NLEN must be the complement
        bad_stored = w.finish();
    }
    Bytes oversubscribed;
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(2, 2);  // dynamic
        w.bits(0, 5);
        w.bits(0, 5);
        w.bits(15, 4);                              // all 19 code-length lengths follow
        for (int i = 0; i < 19; ++i) w.bits(1, 3);  // nineteen 1-bit codes cannot exist
        oversubscribed = w.finish();
    }
    Bytes no_end_of_block;
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(0, 5);   // 257 literal/length codes
        w.bits(0, 5);   // 1 distance code
        w.bits(14, 4);  // 18 code-length lengths: order 16,17,18,0,8,...,1
        // Code-length symbols 18 (zeros) and 1, each with a 1-bit code.
        const unsigned order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
        // Codes of equal length are handed out in symbol order, which is why symbol 1 gets "0" and
        // 18 gets "1" although 18 is listed first here.
        for (unsigned sym : order) w.bits(sym == 18 || sym == 1 ? 1 : 0, 3);
        // Codes: symbol 1 -> "0", symbol 18 -> "1". Lengths: 1,1 then zeros up to 258.
        w.code(0, 1);
        w.code(0, 1);
        w.code(1, 1);
        // Symbol 18 stands for 11 zeros plus the value of its 7 extra bits: 11 + 127 = 138 here
        // and 11 + 106 = 117 below.
        w.bits(127, 7);  // 138 zeros
        w.code(1, 1);
        w.bits(106, 7);  // 117 zeros: 2 + 138 + 117 = 257, symbol 256 got length 0
        w.code(0, 1);    // the distance code
        no_end_of_block = w.finish();
    }

    struct Case {
        const char* what;
        Bytes stream;
        const char* error;
    };
    const Case cases[] = {
        {"truncated", cut, "unexpected end of compressed data"},
        {"empty", Bytes{}, "unexpected end of compressed data"},
        {"block type 3", bad_type, "invalid block type"},
        {"stored lengths", bad_stored, "invalid stored block lengths"},
        {"distance before the start", fixed([](BitWriter& w) {
             w.fixed_symbol('a');
             w.fixed_symbol(257);
             w.fixed_distance(2);  // distance 3, only 1 byte out
             w.fixed_symbol(256);
         }),
         "distance too far back"},
        {"length symbol 286", fixed([](BitWriter& w) { w.fixed_symbol(286); }), "invalid literal/length code"},
        {"over-subscribed code", oversubscribed, "invalid code-length code"},
        {"no end-of-block code", no_end_of_block, "no end-of-block code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Deflate64Decoder decoder(memory_source(c.stream));
        Bytes buffer(8192);
        std::expected<std::size_t, std::string> n;
        // Output decoded before the damage may come back from earlier reads, so the error need not
        // be in the first one. A stream wrongly accepted ends the loop with 0 and fails the
        // assertion below.
        do {
            n = decoder.read(buffer.data(), buffer.size());
        } while (n && *n > 0);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), c.error);
        // It stays failed.
        EXPECT_FALSE(decoder.read(buffer.data(), buffer.size()));
    }
}

TEST(Deflate64, PassesOnTheSourcesError) {
    // Fails on the first call, so the text can reach the caller only by way of the decoder.
    Deflate64Decoder decoder([](std::uint8_t*, std::size_t) -> std::expected<std::size_t, std::string> {
        return std::unexpected(std::string("disk on fire"));
    });
    std::uint8_t buffer[16];
    auto n = decoder.read(buffer, sizeof buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "disk on fire");
}

}  // namespace
}  // namespace kestro::archive
