// Constants of the carry-less-multiply CRC-32 folding, kept apart from the
// kernels so that the tests can derive each one again from the polynomial.
//
// A 128-bit lane of reflected input is H*x^64 + L (H = its first eight bytes).
// Moving it D bits further down the stream multiplies it by x^D; modulo P that is
// H*(x^(D+64) mod P) + L*(x^D mod P). A reflected carry-less product carries one
// extra factor x, and the 32-bit remainders are placed at bits 1..32 of a
// 64-bit operand, which accounts for another x^31. Hence the "x^(D+32)" and
// "x^(D-32)" below: each constant is that power of x modulo P, bit-reflected
// over 32 bits, shifted left by one.
#pragma once

#include <cstdint>

namespace wexo::crc32_detail {

// Multipliers for the two 64-bit halves of a lane folded forward by D bits.
struct FoldMultipliers {
    std::uint64_t first_half;   // bytes 0-7 of the lane
    std::uint64_t second_half;  // bytes 8-15 of the lane
};

// D = 128: one lane onto the next.
inline constexpr FoldMultipliers kFoldBy128{
    0x1751997D0,  // x^(128+32) mod P, bit-reflected, << 1
    0x0CCAA009E,  // x^(128-32) mod P, bit-reflected, << 1
};
// D = 256 and 384: the first lanes of a 64-byte group onto its last lane; 256
// is also one 256-bit accumulator 32 bytes ahead.
inline constexpr FoldMultipliers kFoldBy256{
    0x0F1DA05AA,  // x^(2*128+32) mod P, bit-reflected, << 1
    0x15A546366,  // x^(2*128-32) mod P, bit-reflected, << 1
};
inline constexpr FoldMultipliers kFoldBy384{
    0x03DB1ECDC,  // x^(3*128+32) mod P, bit-reflected, << 1
    0x174359406,  // x^(3*128-32) mod P, bit-reflected, << 1
};
// D = 512: four 128-bit accumulators, or one 512-bit accumulator, 64 bytes ahead.
inline constexpr FoldMultipliers kFoldBy512{
    0x154442BD4,  // x^(4*128+32) mod P, bit-reflected, << 1
    0x1C6E41596,  // x^(4*128-32) mod P, bit-reflected, << 1
};
// D = 768: the first of four 256-bit accumulators onto the last one (the second
// and third move by 512 and 256).
inline constexpr FoldMultipliers kFoldBy768{
    0x0DF068DC2,  // x^(6*128+32) mod P, bit-reflected, << 1
    0x18CB44E58,  // x^(6*128-32) mod P, bit-reflected, << 1
};
// D = 1024: four 256-bit accumulators 128 bytes ahead. With 1536, the first
// 512-bit accumulators onto the last one.
inline constexpr FoldMultipliers kFoldBy1024{
    0x1E88EF372,  // x^(8*128+32) mod P, bit-reflected, << 1
    0x14A7FE880,  // x^(8*128-32) mod P, bit-reflected, << 1
};
inline constexpr FoldMultipliers kFoldBy1536{
    0x1821D8BC0,  // x^(12*128+32) mod P, bit-reflected, << 1
    0x12E958AC4,  // x^(12*128-32) mod P, bit-reflected, << 1
};
// D = 2048: four 512-bit accumulators, 256 bytes ahead.
inline constexpr FoldMultipliers kFoldBy2048{
    0x11542778A,  // x^(16*128+32) mod P, bit-reflected, << 1
    0x1322D1430,  // x^(16*128-32) mod P, bit-reflected, << 1
};

// Final reduction of one lane L (bytes 0-3 the highest powers, as four 32-bit
// parts L3*x^96 + L2*x^64 + L1*x^32 + L0) to the 64-bit value
// L3*(x^128 mod P) + L2*(x^96 mod P) + L1*(x^64 mod P) + L0*x^32, which is
// congruent to L*x^32, the CRC's remainder before Barrett. The three products
// are independent of each other.
inline constexpr std::uint64_t kXPow128ModP = 0x140D44A2E;  // x^128 mod P, bit-reflected, << 1
inline constexpr std::uint64_t kXPow96ModP = kFoldBy128.second_half;  // x^96 mod P: one lane's second half
inline constexpr std::uint64_t kXPow64ModP = 0x163CD6124;   // x^64 mod P, bit-reflected, << 1

// Barrett reduction of the last 64-bit value modulo P.
inline constexpr std::uint64_t kBarrettQuotient = 0x1F7011641;  // floor(x^64 / P), bit-reflected over 33 bits
inline constexpr std::uint64_t kPolynomial33 = 0x1DB710641;     // P = x^32 + 0x04C11DB7, bit-reflected over 33 bits

}  // namespace wexo::crc32_detail
