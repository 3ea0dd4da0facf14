// The carry-less-multiply CRC-32 body shared by the 128-bit and the 512-bit
// kernels. Include it only from a file compiled with the matching instruction
// set flags. Everything here has internal linkage on purpose: the two files that
// include it are built with different flags, and a shared inline definition
// could let the linker keep the AVX-512 copy for the SSE kernel.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crc32.h"
#include "crc32_fold_constants.h"

namespace wexo::crc32_detail {
namespace {

inline __m128i multipliers128(FoldMultipliers k) noexcept {
    return _mm_set_epi64x(static_cast<long long>(k.second_half), static_cast<long long>(k.first_half));
}

inline __m128i load128(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The lane moved forward by the distance its multipliers were made for.
inline __m128i fold128(__m128i lane, __m128i k) noexcept {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

// The raw (not yet inverted) CRC of a stream whose remaining bytes are `lane`.
inline std::uint32_t reduce128(__m128i lane) noexcept {
    const __m128i x64 = _mm_set_epi64x(0, static_cast<long long>(kXPow64ModP));
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    // 128 -> 96 bits: the first half times x^64 mod P, plus the second half
    // moved to bits 32-95.
    const __m128i v96 = _mm_xor_si128(_mm_clmulepi64_si128(lane, x64, 0x00),
                                      _mm_slli_si128(_mm_srli_si128(lane, 8), 4));
    // 96 -> 64 bits, then the 64-bit value whose remainder is the CRC.
    const __m128i v64 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(v96, low32), x64, 0x00),
                                      _mm_srli_si128(v96, 4));
    const __m128i n = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(v64, low32), x64, 0x00),
                                    _mm_srli_si128(v64, 4));
    // Barrett: quotient q = floor(high32(n) * floor(x^64/P) / x^32); remainder = n - q*P.
    const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kPolynomial33),
                                           static_cast<long long>(kBarrettQuotient));
    const __m128i q =
        _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(n, low32), barrett, 0x00), low32);
    const __m128i remainder = _mm_xor_si128(n, _mm_clmulepi64_si128(q, barrett, 0x10));
    return static_cast<std::uint32_t>(_mm_extract_epi32(remainder, 1));
}

// At least 64 bytes: four 128-bit accumulators, 64 bytes per pass, merged into one.
inline __m128i fold_4x128(std::uint32_t c, const std::uint8_t*& p, std::size_t& n) noexcept {
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    p += 64;
    n -= 64;
    const __m128i by512 = multipliers128(kFoldBy512);
    while (n >= 64) {
        x0 = _mm_xor_si128(fold128(x0, by512), load128(p));
        x1 = _mm_xor_si128(fold128(x1, by512), load128(p + 16));
        x2 = _mm_xor_si128(fold128(x2, by512), load128(p + 32));
        x3 = _mm_xor_si128(fold128(x3, by512), load128(p + 48));
        p += 64;
        n -= 64;
    }
    return _mm_xor_si128(_mm_xor_si128(fold128(x0, multipliers128(kFoldBy384)),
                                       fold128(x1, multipliers128(kFoldBy256))),
                         _mm_xor_si128(fold128(x2, multipliers128(kFoldBy128)), x3));
}

#if defined(__AVX512F__) && defined(__VPCLMULQDQ__)
inline __m512i multipliers512(FoldMultipliers k) noexcept {
    return _mm512_broadcast_i32x4(multipliers128(k));
}

inline __m512i load512(const std::uint8_t* p) noexcept { return _mm512_loadu_si512(p); }

// Four lanes moved forward at once, with the next 64 bytes added in.
inline __m512i fold512(__m512i lanes, __m512i k, __m512i next) noexcept {
    // 0x96: three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                                     _mm512_clmulepi64_epi128(lanes, k, 0x11), next, 0x96);
}

// At least 64 bytes: four 512-bit accumulators (256 bytes per pass) while the
// input lasts, then one, then its four lanes merged into one.
inline __m128i fold_wide(std::uint32_t c, const std::uint8_t*& p, std::size_t& n) noexcept {
    const __m512i crc_in = _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c)));
    __m512i x;
    if (n >= 256) {
        __m512i x0 = _mm512_xor_si512(load512(p), crc_in);
        __m512i x1 = load512(p + 64);
        __m512i x2 = load512(p + 128);
        __m512i x3 = load512(p + 192);
        p += 256;
        n -= 256;
        const __m512i by2048 = multipliers512(kFoldBy2048);
        while (n >= 256) {
            x0 = fold512(x0, by2048, load512(p));
            x1 = fold512(x1, by2048, load512(p + 64));
            x2 = fold512(x2, by2048, load512(p + 128));
            x3 = fold512(x3, by2048, load512(p + 192));
            p += 256;
            n -= 256;
        }
        x = fold512(x0, multipliers512(kFoldBy1536), fold512(x1, multipliers512(kFoldBy1024), x3));
        x = fold512(x2, multipliers512(kFoldBy512), x);
    } else {
        x = _mm512_xor_si512(load512(p), crc_in);
        p += 64;
        n -= 64;
    }
    const __m512i by512 = multipliers512(kFoldBy512);
    while (n >= 64) {
        x = fold512(x, by512, load512(p));
        p += 64;
        n -= 64;
    }
    // Lanes 0-2 onto lane 3: multiply each by its own distance (lane 3 by
    // zero), then add lane 3 back and sum the four lanes.
    const auto q = [](std::uint64_t v) { return static_cast<long long>(v); };
    const __m512i to_last = _mm512_set_epi64(0, 0,                                                 //
                                             q(kFoldBy128.second_half), q(kFoldBy128.first_half),  //
                                             q(kFoldBy256.second_half), q(kFoldBy256.first_half),  //
                                             q(kFoldBy384.second_half), q(kFoldBy384.first_half));
    const __m512i moved = fold512(x, to_last, _mm512_maskz_mov_epi64(0xC0, x));
    const __m256i halves = _mm256_xor_si256(_mm512_castsi512_si256(moved), _mm512_extracti64x4_epi64(moved, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
}
#endif

// The CRC of [data, data + length) continued from `crc`; both in final form.
template <bool Wide>
std::uint32_t fold_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    // Below one lane the setup and the final reduction cost more than the table.
    if (length < 16) {
        return update_table(crc, data, length);
    }
    const std::uint32_t c = crc ^ 0xFFFFFFFFu;
    const std::uint8_t* p = data;
    std::size_t n = length;
    __m128i x;
    if (n >= 64) {
#if defined(__AVX512F__) && defined(__VPCLMULQDQ__)
        if constexpr (Wide) {
            x = fold_wide(c, p, n);
        } else {
            x = fold_4x128(c, p, n);
        }
#else
        static_assert(!Wide, "the 512-bit body needs AVX-512 and VPCLMULQDQ");
        x = fold_4x128(c, p, n);
#endif
    } else {
        x = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
        p += 16;
        n -= 16;
    }
    const __m128i by128 = multipliers128(kFoldBy128);
    while (n >= 16) {
        x = _mm_xor_si128(fold128(x, by128), load128(p));
        p += 16;
        n -= 16;
    }
    // The last 0-15 bytes go through the table, continuing from the folded CRC.
    return update_table(reduce128(x) ^ 0xFFFFFFFFu, p, n);
}

}  // namespace
}  // namespace wexo::crc32_detail
