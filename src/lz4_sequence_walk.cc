#include "lz4_sequence_walk.h"

namespace wexo {

namespace {

// A length that a token's half of 15 continues from `at`: each byte adds its
// value until one below 255. False when the block ends first.
inline bool continue_length(const std::uint8_t* block, std::size_t size, std::size_t& at, std::size_t& length) noexcept {
    for (;;) {
        if (at >= size) return false;
        const std::uint8_t byte = block[at++];
        length += byte;
        if (byte != 255) return true;
    }
}

}  // namespace

// The sums stay below 256 times the block's size (each byte adds at most 255
// to a length), so they cannot overflow.
Lz4SequenceWalk::Stop Lz4SequenceWalk::advance_to(std::size_t target) noexcept {
    const std::uint8_t* const block = block_.data();
    const std::size_t size = block_.size();
    std::size_t in = input_;
    std::size_t out = output_;
    Stop stop = Stop::Reached;
    while (out < target) {
        if (in >= size) {
            stop = Stop::Malformed;
            break;
        }
        const std::uint8_t token = block[in];
        std::size_t at = in + 1;
        std::size_t literals = token >> 4;
        if ((literals == 15 && !continue_length(block, size, at, literals)) || literals > size - at) {
            stop = Stop::Malformed;
            break;
        }
        at += literals;
        if (at == size) {
            // The last sequence: literals only.
            last_token_ = in;
            last_literals_ = at - literals;
            in = size;
            out += literals;
            stop = Stop::BlockEnd;
            break;
        }
        std::size_t match = token & 15;
        // A match may not end the block either: the last sequence is literals only.
        if (size - at < 2 || (at += 2, match == 15 && !continue_length(block, size, at, match)) || at >= size) {
            stop = Stop::Malformed;
            break;
        }
        out += literals + match + 4;
        in = at;
    }
    input_ = in;
    output_ = out;
    return stop;
}

}  // namespace wexo
