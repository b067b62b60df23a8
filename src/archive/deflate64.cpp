// Deflate64 decoder: table-driven Huffman decoding into a sliding 64 KiB window.
#include "archive/deflate64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace kestro::archive {

namespace {

// Turns compressed bytes pulled from a source into output that read() hands out piece by piece.
// When nothing is pending, read() slides a full window and runs decode_some, which switches on the
// mode between block headers, stored bytes and Huffman data until the window limit, the end or a
// failure. These steps share one State: the bit buffer, the decoding tables and the window, whose
// bytes serve both as output and as history for matches. A block cut off by the window limit
// therefore resumes on the next call.
constexpr std::size_t kWindow = 65536;
// Decoded between two slides of the window; large so that slides are rare.
constexpr std::size_t kChunk = 256 * 1024;
// A match never exceeds 65538 bytes; 8-byte copies may overrun by 7 more.
constexpr std::size_t kMaxMatch = 65538;
// Decoding stops at 327680 (window plus chunk), but a match may start one byte before that: it
// ends by 393217, and a copy overrun reaches 393224, still below the total of 393234.
constexpr std::size_t kBufferSize = kWindow + kChunk + kMaxMatch + 16;
constexpr std::size_t kInputSize = 64 * 1024;

// A decoding-table entry. `kind` 0..16 is a length or distance code with that many
// extra bits (value = base); the others mark literals, end of block, invalid codes
// and links to a second-level table (value = its offset, kind - kSubtable = its bits).
struct Entry {
    std::uint16_t value = 0;
    // Bits to consume for this entry at its own level: a 12-bit literal code under a 10-bit
    // primary table stores 2 in its second-level entry.
    std::uint8_t bits = 0;
    std::uint8_t kind = 0;
};
constexpr std::uint8_t kLiteral = 32;
constexpr std::uint8_t kEndOfBlock = 33;
constexpr std::uint8_t kInvalid = 34;
// Must stay above the other kinds, because a link is recognised by kind >= kSubtable. Kind 69
// links to a second-level table indexed by 5 bits.
constexpr std::uint8_t kSubtable = 64;

constexpr unsigned kLitBits = 10;
constexpr unsigned kDistBits = 8;
constexpr unsigned kCodeLenBits = 7;
constexpr unsigned kMaxCodeLen = 15;
// Primary table plus one second-level table per code longer than the primary bits.
constexpr std::size_t kLitTableSize = (1u << kLitBits) + 288 * (1u << (kMaxCodeLen - kLitBits));
// At most 4352 entries here and 10240 for literals, so a second-level offset fits the 16-bit value
// of an Entry.
constexpr std::size_t kDistTableSize = (1u << kDistBits) + 32 * (1u << (kMaxCodeLen - kDistBits));

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// The last code is where Deflate64 departs from Deflate: base 3 with 16 extra bits gives lengths 3
// to 65538, instead of a fixed 258.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// The last two codes, which Deflate leaves unused, take distances up to 49153 + 16383 = 65536,
// exactly the window size.
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// Leaves bits at 0; build_table fills it in once it knows the code's length. Symbols 286 and 287
// can be given codes but stand for nothing, so they decode as invalid.
Entry litlen_symbol(unsigned sym) {
    if (sym < 256) return {static_cast<std::uint16_t>(sym), 0, kLiteral};
    if (sym == 256) return {0, 0, kEndOfBlock};
    if (sym <= 285) return {kLengthBase[sym - 257], 0, kLengthExtra[sym - 257]};
    return {0, 0, kInvalid};
}

Entry dist_symbol(unsigned sym) { return {kDistBase[sym], 0, kDistExtra[sym]}; }

// Symbols 16 to 18 are also marked as literals; read_dynamic_tables tells the repeat instructions
// apart by value.
Entry code_length_symbol(unsigned sym) { return {static_cast<std::uint16_t>(sym), 0, kLiteral}; }

// Huffman codes arrive most significant bit first, while the bit buffer is read from its low end,
// so a code must be mirrored before it can index a table: 110 becomes 011.
unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned r = 0;
    for (unsigned i = 0; i < length; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Builds a canonical-Huffman decoding table. Over-subscribed code lengths are an
// error; unused codes of an incomplete set decode as invalid.
template <typename SymbolEntry>
bool build_table(Entry* table, std::size_t capacity, const std::uint8_t* lens, unsigned count, unsigned primary_bits,
                 SymbolEntry symbol_entry) {
    std::array<unsigned, kMaxCodeLen + 1> per_length{};
    for (unsigned i = 0; i < count; ++i) ++per_length[lens[i]];
    // Symbols of length 0 have no code; counting them would shift the first code of every length.
    per_length[0] = 0;
    int left = 1;
    unsigned max_len = 0;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) {
        // Codes still free at this length: each free one doubles with the extra bit, then those
        // assigned are subtracted. Three codes of length 1 give 2 - 3 = -1, which is
        // over-subscribed.
        left = (left << 1) - static_cast<int>(per_length[len]);
        if (left < 0) return false;
        if (per_length[len] != 0) max_len = len;
    }
    std::array<unsigned, kMaxCodeLen + 2> next_code{};
    unsigned code = 0;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) {
        // First canonical code of each length. Lengths 2, 1, 3, 3 start at 0 for one bit, 2 for
        // two bits and 6 for three, so the symbols get 10, 0, 110 and 111.
        code = (code + per_length[len - 1]) << 1;
        next_code[len] = code;
    }

    const Entry invalid{0, 0, kInvalid};
    const std::size_t primary_size = std::size_t{1} << primary_bits;
    std::fill(table, table + primary_size, invalid);
    // Second-level tables all have the size the longest code needs, so one link format serves
    // every prefix.
    const unsigned sub_bits = max_len > primary_bits ? max_len - primary_bits : 0;
    std::size_t next_sub = primary_size;
    for (unsigned sym = 0; sym < count; ++sym) {
        const unsigned len = lens[sym];
        if (len == 0) continue;
        const unsigned rev = reverse_bits(next_code[len]++, len);
        Entry e = symbol_entry(sym);
        if (len <= primary_bits) {
            e.bits = static_cast<std::uint8_t>(len);
            // The bits above a short code belong to whatever follows, so every index ending in the
            // code gets the entry. Code 10 mirrors to 01 and fills 1, 5, 9 and so on.
            for (std::size_t i = rev; i < primary_size; i += std::size_t{1} << len) table[i] = e;
            continue;
        }
        const unsigned prefix = rev & (primary_size - 1);
        // The first long code with this prefix allocates the second-level table, and later ones
        // share it. No short code can occupy the slot, since over-subscribed lengths were refused
        // above.
        if (table[prefix].kind < kSubtable) {
            const std::size_t sub_size = std::size_t{1} << sub_bits;
            if (next_sub + sub_size > capacity) return false;
            std::fill(table + next_sub, table + next_sub + sub_size, invalid);
            table[prefix] = {static_cast<std::uint16_t>(next_sub), static_cast<std::uint8_t>(primary_bits),
                             static_cast<std::uint8_t>(kSubtable + sub_bits)};
            next_sub += sub_size;
        }
        const std::size_t base = table[prefix].value;
        e.bits = static_cast<std::uint8_t>(len - primary_bits);
        // The same replication within the second-level table, for codes shorter than the longest
        // one.
        for (std::size_t i = rev >> primary_bits; i < (std::size_t{1} << sub_bits);
             i += std::size_t{1} << (len - primary_bits)) {
            table[base + i] = e;
        }
    }
    return true;
}

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // The first byte in memory must land in the lowest bits, on either byte order.
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

enum class Mode { BlockHeader, Stored, Huffman, Done };

}  // namespace

// Everything that outlives a single read() call. Input flows from the source through in and the
// bit buffer into window; read() copies out of window.
struct Deflate64Decoder::State {
    Source source;
    std::string error;
    bool failed = false;

    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kInputSize);
    const std::uint8_t* in_next = nullptr;
    const std::uint8_t* in_end = nullptr;
    bool source_done = false;
    // Zero bytes fed in after the real input ended; more than 8 means truncation.
    unsigned overread = 0;
    // The next bit of the stream is bit 0. Only the low bitcnt bits count; above them there may
    // already be copies of bytes that in_next still points at.
    std::uint64_t bitbuf = 0;
    unsigned bitcnt = 0;

    std::vector<std::uint8_t> window = std::vector<std::uint8_t>(kBufferSize);
    std::size_t pos = 0;      // where the next decoded byte goes
    std::size_t out_pos = 0;  // the first decoded byte not yet handed out

    Mode mode = Mode::BlockHeader;
    bool final_block = false;
    // Lets consecutive fixed blocks reuse the tables; must be cleared whenever lit or dist is
    // overwritten.
    bool fixed_tables_loaded = false;
    std::size_t stored_left = 0;
    std::vector<Entry> lit = std::vector<Entry>(kLitTableSize);
    std::vector<Entry> dist = std::vector<Entry>(kDistTableSize);

    bool fail(std::string text) {
        // The first error is kept: a source failure often leads to a truncation error right after
        // it, which would hide the cause.
        if (!failed) error = std::move(text);
        failed = true;
        mode = Mode::Done;
        return false;
    }

    // Tops the bit buffer up to at least 56 bits.
    void refill() {
        if (in_end - in_next >= 8) {
            bitbuf |= load_le64(in_next) << bitcnt;
            // Advances only by the whole bytes that fit. With 13 bits held, (63 - 13) >> 3 is 6
            // bytes, and 13 | 56 is 61, which is 13 + 48. The partial byte loaded above bit 61 is
            // ORed in again next time with the same value.
            in_next += (63 - bitcnt) >> 3;
            bitcnt |= 56;
        } else {
            refill_slow();
        }
    }

    // Used near the end of the input buffer: moves the unread tail to the front, pulls from the
    // source until 8 bytes are there or it ends, then takes the fast path or goes on byte by byte.
    void refill_slow() {
        while (!source_done && in_end - in_next < 8) {
            const std::size_t rest = static_cast<std::size_t>(in_end - in_next);
            std::memmove(in.data(), in_next, rest);
            auto got = source(in.data() + rest, in.size() - rest);
            if (!got) {
                fail(got.error());
                source_done = true;
            } else if (*got == 0) {
                source_done = true;
            }
            in_next = in.data();
            in_end = in.data() + rest + (got ? *got : 0);
        }
        if (in_end - in_next >= 8) {
            refill();
            return;
        }
        while (bitcnt < 56) {
            if (in_next < in_end) {
                bitbuf |= std::uint64_t{*in_next++} << bitcnt;
            } else {
                // Running past the end is no error yet, since the last codes may need fewer bits
                // than a full refill; the zero byte is only counted.
                ++overread;
            }
            bitcnt += 8;
        }
        // The buffer holds at most 63 bits, so with nine padding bytes (72 bits) some must already
        // have been consumed.
        if (overread > 8) fail("unexpected end of compressed data");
    }

    // The caller must have refilled: n may not exceed bitcnt, or the unsigned count wraps. Taking
    // 0 bits returns 0.
    std::uint32_t take(unsigned n) {
        const auto v = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << n) - 1));
        bitbuf >>= n;
        bitcnt -= n;
        return v;
    }

    // Padding bits were consumed as data: the input ended inside the stream.
    bool consumed_padding() const { return overread * 8 > bitcnt; }

    bool read_block_header() {
        // Both block kinds return to BlockHeader when they finish, so the end of the stream is
        // noticed here, on the call after the final block.
        if (final_block) {
            if (consumed_padding()) return fail("unexpected end of compressed data");
            mode = Mode::Done;
            return true;
        }
        refill();
        final_block = take(1) != 0;
        switch (take(2)) {
        case 0: {
            // Stored lengths start on a byte boundary. Refills add whole bytes, so bitcnt & 7 is
            // what remains of the current byte. Header, skipped bits and both lengths take at most
            // 3 + 7 + 32 = 42 of the 56 bits.
            take(bitcnt & 7);
            const std::uint32_t len = take(16);
            const std::uint32_t nlen = take(16);
            if (consumed_padding()) return fail("unexpected end of compressed data");
            if (len != (~nlen & 0xFFFF)) return fail("invalid stored block lengths");
            stored_left = len;
            mode = Mode::Stored;
            return true;
        }
        case 1:
            build_fixed_tables();
            mode = Mode::Huffman;
            return true;
        case 2:
            if (!read_dynamic_tables()) return false;
            mode = Mode::Huffman;
            return true;
        default: return fail("invalid block type");
        }
    }

    void build_fixed_tables() {
        if (fixed_tables_loaded) return;
        fixed_tables_loaded = true;
        std::array<std::uint8_t, 288> lens{};
        std::fill(lens.begin(), lens.begin() + 144, 8);
        std::fill(lens.begin() + 144, lens.begin() + 256, 9);
        std::fill(lens.begin() + 256, lens.begin() + 280, 7);
        std::fill(lens.begin() + 280, lens.end(), 8);
        // The result needs no check: these lengths use up the code space exactly, as do the 32
        // distance codes of 5 bits.
        build_table(lit.data(), lit.size(), lens.data(), 288, kLitBits, litlen_symbol);
        std::array<std::uint8_t, 32> dlens{};
        dlens.fill(5);
        build_table(dist.data(), dist.size(), dlens.data(), 32, kDistBits, dist_symbol);
    }

    bool read_dynamic_tables() {
        fixed_tables_loaded = false;
        refill();
        const unsigned hlit = take(5) + 257;
        const unsigned hdist = take(5) + 1;
        const unsigned hclen = take(4) + 4;
        std::array<std::uint8_t, 19> cl_lens{};
        for (unsigned i = 0; i < hclen; ++i) {
            // Sixteen 3-bit lengths take 48 bits, so one refill covers them, and a second covers
            // the remaining three.
            if (i % 16 == 0) refill();
            // Lengths that are not sent stay 0: with hclen at its minimum of 4, only symbols 16,
            // 17, 18 and 0 can have a code.
            cl_lens[kCodeLenOrder[i]] = static_cast<std::uint8_t>(take(3));
        }
        std::array<Entry, 1u << kCodeLenBits> cl_table;
        if (!build_table(cl_table.data(), cl_table.size(), cl_lens.data(), 19, kCodeLenBits, code_length_symbol)) {
            return fail("invalid code-length code");
        }
        std::array<std::uint8_t, 288 + 32> lens{};
        // Both alphabets are read as one run, so a repeat may cross from the literal lengths into
        // the distance lengths. The largest total, 288 + 32, just fills lens.
        const unsigned total = hlit + hdist;
        unsigned i = 0;
        while (i < total) {
            refill();
            const Entry e = cl_table[bitbuf & ((1u << kCodeLenBits) - 1)];
            if (e.kind == kInvalid) return fail("invalid code-length code");
            take(e.bits);
            unsigned repeat = 0;
            std::uint8_t value = 0;
            if (e.value < 16) {
                lens[i++] = static_cast<std::uint8_t>(e.value);
                continue;
            }
            if (e.value == 16) {
                if (i == 0) return fail("repeat of a code length with no previous length");
                value = lens[i - 1];
                repeat = 3 + take(2);
            } else if (e.value == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            // Must come before the fill, which would otherwise write past total and, at the
            // largest total, past the array.
            if (i + repeat > total) return fail("code lengths overflow the alphabet");
            std::fill(lens.begin() + i, lens.begin() + i + repeat, value);
            i += repeat;
        }
        if (consumed_padding()) return fail("unexpected end of compressed data");
        // Without this symbol the block could never end. Index 256 is always a literal/length
        // entry, since hlit is at least 257.
        if (lens[256] == 0) return fail("no end-of-block code");
        if (!build_table(lit.data(), lit.size(), lens.data(), hlit, kLitBits, litlen_symbol)) {
            return fail("invalid literal/length code");
        }
        if (!build_table(dist.data(), dist.size(), lens.data() + hlit, hdist, kDistBits, dist_symbol)) {
            return fail("invalid distance code");
        }
        return true;
    }

    bool copy_stored(std::size_t limit) {
        std::uint8_t* out = window.data();
        // Whole bytes still in the bit buffer come first.
        while (stored_left > 0 && bitcnt >= 8 && pos < limit) {
            // Padding sits behind the real bytes in the buffer. With 24 bits held and 2 padding
            // bytes, one real byte can be taken; at 16 bits only padding is left.
            if (bitcnt / 8 <= overread) return fail("unexpected end of compressed data");
            out[pos++] = static_cast<std::uint8_t>(take(8));
            --stored_left;
        }
        if (bitcnt == 0) bitbuf = 0;  // drop look-ahead copies of bytes not yet consumed
        while (stored_left > 0 && pos < limit) {
            if (in_next == in_end) {
                if (source_done) return fail("unexpected end of compressed data");
                in_next = in_end = in.data();
                auto got = source(in.data(), in.size());
                if (!got) return fail(got.error());
                if (*got == 0) {
                    source_done = true;
                    return fail("unexpected end of compressed data");
                }
                in_end = in.data() + *got;
            }
            // With the bit buffer empty, bytes go straight from the input to the window, bounded
            // by the block, the window limit and the input at hand.
            const std::size_t n = std::min({stored_left, limit - pos, static_cast<std::size_t>(in_end - in_next)});
            std::memcpy(out + pos, in_next, n);
            in_next += n;
            pos += n;
            stored_left -= n;
        }
        // Otherwise the window limit was reached first, and the mode stays Stored with stored_left
        // remembering the rest.
        if (stored_left == 0) mode = Mode::BlockHeader;
        return true;
    }

    bool decode_huffman(std::size_t limit) {
        std::uint8_t* const out = window.data();
        const Entry* const lt = lit.data();
        const Entry* const dt = dist.data();
        while (pos < limit) {
            refill();
            // After a failed refill the buffer may hold only padding, which must not be decoded as
            // symbols.
            if (failed) return false;
            Entry e = lt[bitbuf & ((1u << kLitBits) - 1)];
            if (e.kind >= kSubtable) {
                take(kLitBits);
                e = lt[e.value + (bitbuf & ((1u << (e.kind - kSubtable)) - 1))];
            }
            take(e.bits);
            if (e.kind == kLiteral) {
                out[pos++] = static_cast<std::uint8_t>(e.value);
                // A literal costs at most 15 bits: a second one fits before the next refill.
                Entry e2 = lt[bitbuf & ((1u << kLitBits) - 1)];
                // Codes longer than 10 bits show up here as links, not literals; they are left
                // untouched for the next round.
                if (e2.kind == kLiteral && pos < limit) {
                    take(e2.bits);
                    out[pos++] = static_cast<std::uint8_t>(e2.value);
                }
                continue;
            }
            if (e.kind == kEndOfBlock) {
                mode = Mode::BlockHeader;
                return true;
            }
            // Literals and end of block are handled above, so a kind over 16 means an unused code
            // or symbol. Up to 16, the kind is itself the count of extra bits to take.
            if (e.kind > 16) return fail("invalid literal/length code");
            const std::size_t length = e.value + take(e.kind);

            // Length code and extra bits can use 15 + 16 = 31 bits, and the distance may need 15 +
            // 14 = 29 more, beyond the 56 guaranteed.
            refill();
            Entry d = dt[bitbuf & ((1u << kDistBits) - 1)];
            if (d.kind >= kSubtable) {
                take(kDistBits);
                d = dt[d.value + (bitbuf & ((1u << (d.kind - kSubtable)) - 1))];
            }
            take(d.bits);
            if (d.kind > 16) return fail("invalid distance code");
            const std::size_t distance = d.value + take(d.kind);
            // pos counts the history kept by slide(), so once the window has slid every encodable
            // distance is in range; this catches matches reaching before the start of the output.
            if (distance > pos) return fail("distance too far back");
            if (failed) return false;

            std::uint8_t* dst = out + pos;
            const std::uint8_t* src = dst - distance;
            std::uint8_t* const end = dst + length;
            // From distance 8 on, each 8-byte block is complete before it is read as a source.
            // Closer matches repeat bytes they have just written, so they go through memset or one
            // byte at a time.
            if (distance >= 8) {
                do {
                    std::memcpy(dst, src, 8);
                    dst += 8;
                    src += 8;
                } while (dst < end);
            } else if (distance == 1) {
                std::memset(dst, *src, length);
            } else {
                while (dst < end) *dst++ = *src++;
            }
            // Advances by the true length, so bytes the 8-byte copies wrote beyond it are
            // overwritten by later output.
            pos += length;
        }
        return true;
    }

    // Decodes until a chunk's worth of output is pending or the stream ends.
    void decode_some() {
        const std::size_t limit = kWindow + kChunk;
        // failed is tested besides the mode, because read_block_header may set a new mode after a
        // refill has failed.
        while (pos < limit && mode != Mode::Done && !failed) {
            switch (mode) {
            case Mode::BlockHeader: read_block_header(); break;
            case Mode::Stored: copy_stored(limit); break;
            case Mode::Huffman: decode_huffman(limit); break;
            case Mode::Done: break;
            }
        }
    }

    // Keeps the last 64 KiB as history and makes room after it.
    void slide() {
        // Everything before pos must already have been handed out, since out_pos is reset with it.
        // After a slide of a full window, 256 KiB are free before the limit.
        const std::size_t keep = std::min(pos, kWindow);
        std::memmove(window.data(), window.data() + pos - keep, keep);
        pos = out_pos = keep;
    }
};

Deflate64Decoder::Deflate64Decoder(Source source) : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    state_->in_next = state_->in_end = state_->in.data();
}

// Defaulted here because destroying or replacing the state needs the complete State type.
Deflate64Decoder::~Deflate64Decoder() = default;
Deflate64Decoder::Deflate64Decoder(Deflate64Decoder&&) noexcept = default;
Deflate64Decoder& Deflate64Decoder::operator=(Deflate64Decoder&&) noexcept = default;

// Returns at least one byte unless the stream has ended, which gives 0; an empty request also
// gives 0. A call may return less than size. Errors come before pending bytes, and repeat on later
// calls.
std::expected<std::size_t, std::string> Deflate64Decoder::read(std::uint8_t* data, std::size_t size) {
    State& s = *state_;
    if (size == 0) return 0;
    for (;;) {
        if (s.failed) return std::unexpected(s.error);
        if (s.out_pos < s.pos) {
            const std::size_t n = std::min(size, s.pos - s.out_pos);
            std::memcpy(data, s.window.data() + s.out_pos, n);
            s.out_pos += n;
            return n;
        }
        if (s.mode == Mode::Done) return 0;
        // Reached only when all decoded bytes are handed out, as slide() requires.
        if (s.pos >= kWindow + kChunk) s.slide();
        s.decode_some();
    }
}

}  // namespace kestro::archive
