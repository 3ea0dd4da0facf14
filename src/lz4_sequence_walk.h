// Walks the sequences of an LZ4 block without decoding them: each token, its
// continued lengths, its literals skipped and its offset, adding up the output
// that each sequence makes. It tells where in the block and in the content a
// sequence begins, so that a block can be decoded in pieces that start at
// sequence boundaries, and what a whole block would yield, before anything is
// written. It copies nothing and checks only the block's structure: that each
// sequence lies inside the block and that the block ends with literals.
// Offsets are liblz4's to judge when the pieces are decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wexo {

class Lz4SequenceWalk {
public:
    enum class Stop {
        Reached,    // a sequence boundary at or past the target
        BlockEnd,   // the block's last sequence walked: the position is its end
        Malformed,  // a sequence runs past the block, or a match ends it
    };

    explicit Lz4SequenceWalk(std::span<const std::uint8_t> block) noexcept : block_(block) {}

    // Walks whole sequences until the output reaches `target` or the block
    // ends. After Malformed the position is that of the last sound boundary.
    Stop advance_to(std::size_t target) noexcept;

    // The current sequence boundary: where it lies in the block and how much
    // output the sequences before it make.
    std::size_t input() const noexcept { return input_; }
    std::size_t output() const noexcept { return output_; }
    // After BlockEnd: where the last sequence's token lies and where its
    // literals start in the block.
    std::size_t last_token() const noexcept { return last_token_; }
    std::size_t last_literals() const noexcept { return last_literals_; }

private:
    std::span<const std::uint8_t> block_;
    std::size_t input_ = 0;
    std::size_t output_ = 0;
    std::size_t last_token_ = 0;
    std::size_t last_literals_ = 0;
};

}  // namespace wexo
