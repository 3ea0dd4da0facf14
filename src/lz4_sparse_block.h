// Decodes the leading sequences of an LZ4 block whose literal runs are long:
// what liblz4's high-compression search makes of random or already compressed
// content, a few short repeats between long runs of literals. Their literals
// are copied with the CRC-32 of the block in the same pass, where the CRC pass
// and liblz4 would read them twice. A block the pass does not take to its end
// is liblz4's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wexo {

struct SparsePrefix {
    std::size_t input_used = 0;   // block bytes of the sequences decoded
    std::size_t output_made = 0;  // bytes they wrote to the start of the output
    std::size_t crc_end = 0;      // the block's bytes before this are in `crc`
    std::uint32_t crc = 0;        // the CRC-32 of block[0, crc_end)
};

// Decodes whole sequences from the start of `block` into `output` while each
// has at least kSparseLiteralRun literals, refers back no further than the
// output made so far (and not to the byte it is writing), and reads and writes
// nothing within kSparseEndMargin bytes of either end; and the block's last
// sequence, when its literals end the block and fill the output exactly. It
// stops before the first sequence that does not: every sequence it decodes is
// then one that liblz4 decodes the same way, and everything else near the end
// of the block, where liblz4's rules for a block's last bytes apply, is
// liblz4's. A block that is not LZ4 at all stops it at once.
SparsePrefix decode_sparse_prefix(std::span<const std::uint8_t> block, std::span<std::uint8_t> output) noexcept;

// Shorter literal runs decode faster in liblz4 than a pass of their own.
inline constexpr std::size_t kSparseLiteralRun = 64;
// Wider than the reach of liblz4's end-of-block rules (12 bytes of output, 8
// of input) and of its wide copies near the ends (64 bytes).
inline constexpr std::size_t kSparseEndMargin = 128;

}  // namespace wexo
