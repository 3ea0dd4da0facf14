#include "lz4_sparse_block.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "crc32.h"
#include "lz4_literal_run.h"

namespace wexo {
namespace {

// A sequence as it lies in the block: a token, more literal-length bytes, the
// literals, a 2-byte offset, more match-length bytes.
struct Sequence {
    std::size_t literals_at;
    std::size_t literals;
    std::size_t offset;
    std::size_t match;     // bytes, the 4 of the shortest match included
    std::size_t next;      // where the next sequence starts
};

// The sequence at `at`, when all of it lies before `input_limit` and it is one
// that decode_sparse_prefix takes; otherwise nothing.
std::optional<Sequence> sparse_sequence(std::span<const std::uint8_t> block, std::size_t at,
                                        std::size_t input_limit) noexcept {
    if (at >= input_limit) return std::nullopt;
    const std::uint8_t token = block[at++];
    std::size_t literals = token >> 4;
    if (literals == 15) {
        const auto length = continued_length(block, at, input_limit, literals);
        if (!length) return std::nullopt;
        literals = *length;
    }
    if (literals < kSparseLiteralRun) return std::nullopt;
    // The block's last sequence: literals up to its last byte, no match.
    if (literals == block.size() - at) return Sequence{at, literals, 0, 0, block.size()};
    if (literals > input_limit - at || input_limit - at - literals < 2) return std::nullopt;
    const std::size_t literals_at = at;
    at += literals;
    const std::size_t offset = std::size_t{block[at]} | std::size_t{block[at + 1]} << 8;
    at += 2;
    std::size_t match = token & 15;
    if (match == 15) {
        const auto length = continued_length(block, at, input_limit, match);
        if (!length) return std::nullopt;
        match = *length;
    }
    return Sequence{literals_at, literals, offset, match + 4, at};
}

// Writes a match the way the format defines it, a byte at a time from
// `offset` back, so that a match longer than its offset repeats its first
// `offset` bytes. Each memcpy copies whole periods that are already written.
void copy_match(std::uint8_t* to, std::size_t offset, std::size_t length) noexcept {
    const std::uint8_t* const from = to - offset;
    for (std::size_t copied = 0; copied < length;) {
        const std::size_t step = std::min(length - copied, copied + offset);
        std::memcpy(to + copied, from, step);
        copied += step;
    }
}

}  // namespace

SparsePrefix decode_sparse_prefix(std::span<const std::uint8_t> block, std::span<std::uint8_t> output) noexcept {
    SparsePrefix done;
    if (block.size() <= kSparseEndMargin || output.size() <= kSparseEndMargin) return done;
    const std::size_t input_limit = block.size() - kSparseEndMargin;
    const std::size_t output_limit = output.size() - kSparseEndMargin;
    while (const auto sequence = sparse_sequence(block, done.input_used, input_limit)) {
        const std::size_t made = done.output_made;
        const std::size_t match_at = made + sequence->literals;
        if (sequence->next == block.size()) {
            // liblz4 ends a block with literals that reach its last byte; they
            // complete the content only if they also reach the output's end.
            if (match_at != output.size()) break;
        } else if (sequence->literals > output_limit - made || sequence->offset == 0 || sequence->offset > match_at ||
                   sequence->match > output_limit - match_at) {
            break;
        }
        // The bytes since the last literals (the last match's offset and
        // length, this token and its length), then the literals themselves.
        done.crc = update_fastest(done.crc, block.data() + done.crc_end, sequence->literals_at - done.crc_end);
        done.crc = crc32_copy(done.crc, output.data() + made, block.data() + sequence->literals_at, sequence->literals);
        done.crc_end = sequence->literals_at + sequence->literals;
        if (sequence->match != 0) copy_match(output.data() + match_at, sequence->offset, sequence->match);
        done.input_used = sequence->next;
        done.output_made = match_at + sequence->match;
    }
    return done;
}

}  // namespace wexo
