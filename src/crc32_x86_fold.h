// The carry-less-multiply CRC-32 body shared by the 128-bit, 256-bit and 512-bit
// kernels, plain or copying. Include it only from a file compiled with the
// matching instruction set flags. Everything here has internal linkage on
// purpose: the three files that include it are built with different flags, and a
// shared inline definition could let the linker keep the AVX-512 or the AVX2
// copy for a kernel meant to run without them.
//
// The copying form is the same loop with a store after each load: every byte is
// read from memory once, and the register that feeds the fold is the one stored.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crc32.h"
#include "crc32_fold_constants.h"
#include "crc32_kernels.h"

namespace wexo::crc32_detail {
namespace {

// Where the bytes go, if anywhere. Every load of the source at some offset is
// followed by a store of the same register at that offset of the destination;
// a streaming store bypasses the caches and needs dst + at aligned to the
// register's size.
template <bool Copy>
struct Sink;

template <>
struct Sink<false> {
    template <bool Stream, class Register>
    void put(std::size_t, Register) const noexcept {}
};

template <>
struct Sink<true> {
    std::uint8_t* dst;

    template <bool Stream>
    void put(std::size_t at, __m128i v) const noexcept {
        auto* to = reinterpret_cast<__m128i*>(dst + at);
        if constexpr (Stream) {
            _mm_stream_si128(to, v);
        } else {
            _mm_storeu_si128(to, v);
        }
    }
#if defined(__AVX2__)
    template <bool Stream>
    void put(std::size_t at, __m256i v) const noexcept {
        auto* to = reinterpret_cast<__m256i*>(dst + at);
        if constexpr (Stream) {
            _mm256_stream_si256(to, v);
        } else {
            _mm256_storeu_si256(to, v);
        }
    }
#endif
#if defined(__AVX512F__)
    template <bool Stream>
    void put(std::size_t at, __m512i v) const noexcept {
        if constexpr (Stream) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + at), v);
        } else {
            _mm512_storeu_si512(dst + at, v);
        }
    }
#endif
};

// A copy that streams its stores has the source's lines asked for this far
// ahead: with the destination bypassing the caches, the loads' wait for memory
// is what is left to hide, and the hardware prefetcher alone did not hide it
// (figures in docs/benchmarks.md).
constexpr std::size_t kStreamingPrefetchDistance = 4096;

// Asks for the line `kStreamingPrefetchDistance` bytes past p. That may be past
// the end of the source: a prefetch never faults, and the address is formed as
// an integer, not as a pointer out of its object.
inline void prefetch_ahead(const std::uint8_t* p) noexcept {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + kStreamingPrefetchDistance),
                 _MM_HINT_T0);
}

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
    const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
    // Lane parts 3 and 1 (the low halves of the two quadwords), then 2 and 0.
    const __m128i parts31 = _mm_and_si128(lane, low32);
    const __m128i parts20 = _mm_srli_epi64(lane, 32);
    const __m128i x128_x64 = _mm_set_epi64x(static_cast<long long>(kXPow64ModP), static_cast<long long>(kXPow128ModP));
    const __m128i x96 = _mm_cvtsi64_si128(static_cast<long long>(kXPow96ModP));
    // The 64-bit value congruent to lane * x^32, in the low quadword; part 0
    // needs no product, only moving to the top of that value.
    const __m128i n = _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(parts31, x128_x64, 0x00), _mm_clmulepi64_si128(parts31, x128_x64, 0x11)),
        _mm_xor_si128(_mm_clmulepi64_si128(parts20, x96, 0x00), _mm_srli_si128(lane, 12)));
    // Barrett: quotient q = floor(high32(n) * floor(x^64/P) / x^32); remainder = n - q*P.
    const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kPolynomial33),
                                           static_cast<long long>(kBarrettQuotient));
    const __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(n, low32), barrett, 0x00), low32);
    const __m128i remainder = _mm_xor_si128(n, _mm_clmulepi64_si128(q, barrett, 0x10));
    return static_cast<std::uint32_t>(_mm_extract_epi32(remainder, 1));
}

// Byte shuffles for the last 1-15 bytes: sixteen bytes from offset r are the
// control that moves a lane r bytes towards its start (byte i takes byte i + r,
// and the places left over are marked with the top bit); with the top bit of
// every byte flipped, the same control moves the lane's first r bytes to its
// end and clears the rest.
alignas(16) constexpr std::uint8_t kTailShuffles[32] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
};

// Appends the last r (1 to 15) bytes of the input to a lane that holds the 16
// bytes before them. `last16` is the input's final 16 bytes (it overlaps the lane
// by 16 - r bytes). The lane's first r bytes leave it and are folded forward by
// one lane; the rest of it shifts down, and the r new bytes fill its end.
inline __m128i append_tail(__m128i lane, __m128i last16, std::size_t r) noexcept {
    const __m128i down = load128(kTailShuffles + r);
    const __m128i leaving = _mm_shuffle_epi8(lane, _mm_xor_si128(down, _mm_set1_epi8(static_cast<char>(0x80))));
    const __m128i staying = _mm_blendv_epi8(_mm_shuffle_epi8(lane, down), last16, down);
    return _mm_xor_si128(fold128(leaving, multipliers128(kFoldBy128)), staying);
}

// The folding loops below work on a local copy of their offset and hand it back
// at the end. The copying form stores through a byte pointer, which as far as the
// compiler knows may change an offset reached through a reference: it reloaded
// that offset after every store, and each pass's loads waited on the last pass's
// store of it.

// At least 64 bytes: four 128-bit accumulators, 64 bytes per pass, merged into
// one. Streaming stores need the destination aligned to 16 bytes.
template <bool Copy, bool Stream>
inline __m128i fold_4x128(std::uint32_t c, const std::uint8_t* src, std::size_t& offset, std::size_t n,
                          Sink<Copy> sink) noexcept {
    std::size_t at = offset;
    __m128i d0 = load128(src + at);
    __m128i d1 = load128(src + at + 16);
    __m128i d2 = load128(src + at + 32);
    __m128i d3 = load128(src + at + 48);
    sink.template put<false>(at, d0);
    sink.template put<false>(at + 16, d1);
    sink.template put<false>(at + 32, d2);
    sink.template put<false>(at + 48, d3);
    __m128i x0 = _mm_xor_si128(d0, _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = d1;
    __m128i x2 = d2;
    __m128i x3 = d3;
    at += 64;
    const __m128i by512 = multipliers128(kFoldBy512);
    for (; n - at >= 64; at += 64) {
        if constexpr (Stream) {
            prefetch_ahead(src + at);
        }
        d0 = load128(src + at);
        d1 = load128(src + at + 16);
        d2 = load128(src + at + 32);
        d3 = load128(src + at + 48);
        sink.template put<Stream>(at, d0);
        sink.template put<Stream>(at + 16, d1);
        sink.template put<Stream>(at + 32, d2);
        sink.template put<Stream>(at + 48, d3);
        x0 = _mm_xor_si128(fold128(x0, by512), d0);
        x1 = _mm_xor_si128(fold128(x1, by512), d1);
        x2 = _mm_xor_si128(fold128(x2, by512), d2);
        x3 = _mm_xor_si128(fold128(x3, by512), d3);
    }
    offset = at;
    return _mm_xor_si128(_mm_xor_si128(fold128(x0, multipliers128(kFoldBy384)),
                                       fold128(x1, multipliers128(kFoldBy256))),
                         _mm_xor_si128(fold128(x2, multipliers128(kFoldBy128)), x3));
}

#if defined(__AVX2__) && defined(__VPCLMULQDQ__)
inline __m256i multipliers256(FoldMultipliers k) noexcept {
    return _mm256_broadcastsi128_si256(multipliers128(k));
}

inline __m256i load256(const std::uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Two lanes moved forward at once, with the next 32 bytes added in.
inline __m256i fold256(__m256i lanes, __m256i k, __m256i next) noexcept {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, k, 0x00),
                                             _mm256_clmulepi64_epi128(lanes, k, 0x11)),
                            next);
}

// At least 64 bytes: four 256-bit accumulators (128 bytes per pass) while the
// input lasts, then one, then its two lanes merged into one. Where a processor
// has VPCLMULQDQ without AVX-512, its multiplier takes a 256-bit operand in the
// time of a 128-bit one, so this is the 128-bit loop at twice the rate (figures
// in docs/benchmarks.md). Below 128 bytes the 128-bit body runs instead: its
// four lanes merge in one step, where one 256-bit register would take two in a
// row. Streaming stores need the destination at `offset` aligned to 32 bytes.
template <bool Copy, bool Stream>
inline __m128i fold_4x256(std::uint32_t c, const std::uint8_t* src, std::size_t& offset, std::size_t n,
                          Sink<Copy> sink) noexcept {
    if (n - offset < 128) {
        return fold_4x128<Copy, Stream>(c, src, offset, n, sink);
    }
    std::size_t at = offset;
    __m256i a0 = load256(src + at);
    __m256i a1 = load256(src + at + 32);
    __m256i a2 = load256(src + at + 64);
    __m256i a3 = load256(src + at + 96);
    sink.template put<false>(at, a0);
    sink.template put<false>(at + 32, a1);
    sink.template put<false>(at + 64, a2);
    sink.template put<false>(at + 96, a3);
    a0 = _mm256_xor_si256(a0, _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
    at += 128;
    const __m256i by1024 = multipliers256(kFoldBy1024);
    for (; n - at >= 128; at += 128) {
        if constexpr (Stream) {
            prefetch_ahead(src + at);
            prefetch_ahead(src + at + 64);
        }
        const __m256i d0 = load256(src + at);
        const __m256i d1 = load256(src + at + 32);
        const __m256i d2 = load256(src + at + 64);
        const __m256i d3 = load256(src + at + 96);
        sink.template put<Stream>(at, d0);
        sink.template put<Stream>(at + 32, d1);
        sink.template put<Stream>(at + 64, d2);
        sink.template put<Stream>(at + 96, d3);
        a0 = fold256(a0, by1024, d0);
        a1 = fold256(a1, by1024, d1);
        a2 = fold256(a2, by1024, d2);
        a3 = fold256(a3, by1024, d3);
    }
    __m256i x = fold256(a0, multipliers256(kFoldBy768), fold256(a1, multipliers256(kFoldBy512), a3));
    x = fold256(a2, multipliers256(kFoldBy256), x);
    const __m256i by256 = multipliers256(kFoldBy256);
    for (; n - at >= 32; at += 32) {
        const __m256i d = load256(src + at);
        sink.template put<false>(at, d);
        x = fold256(x, by256, d);
    }
    offset = at;
    // Lane 0 onto lane 1.
    return _mm_xor_si128(fold128(_mm256_castsi256_si128(x), multipliers128(kFoldBy128)),
                         _mm256_extracti128_si256(x, 1));
}
#endif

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

// The 256-byte passes of the wide kernel over four 512-bit accumulators, from
// `at` while at least 256 bytes remain; returns where they stopped. Streaming
// stores need the destination at `at` aligned to 64 bytes.
template <bool Copy, bool Stream>
inline std::size_t fold_256_passes(__m512i (&acc)[4], const std::uint8_t* src, std::size_t at, std::size_t n,
                                   Sink<Copy> sink) noexcept {
    const __m512i by2048 = multipliers512(kFoldBy2048);
    for (; n - at >= 256; at += 256) {
        if constexpr (Stream) {
            for (std::size_t line = 0; line < 256; line += 64) {
                prefetch_ahead(src + at + line);
            }
        }
        const __m512i d0 = load512(src + at);
        const __m512i d1 = load512(src + at + 64);
        const __m512i d2 = load512(src + at + 128);
        const __m512i d3 = load512(src + at + 192);
        sink.template put<Stream>(at, d0);
        sink.template put<Stream>(at + 64, d1);
        sink.template put<Stream>(at + 128, d2);
        sink.template put<Stream>(at + 192, d3);
        acc[0] = fold512(acc[0], by2048, d0);
        acc[1] = fold512(acc[1], by2048, d1);
        acc[2] = fold512(acc[2], by2048, d2);
        acc[3] = fold512(acc[3], by2048, d3);
    }
    return at;
}

// At least 64 bytes: four 512-bit accumulators (256 bytes per pass) while the
// input lasts, then one, then its four lanes merged into one.
template <bool Copy, bool Stream>
inline __m128i fold_wide(std::uint32_t c, const std::uint8_t* src, std::size_t& offset, std::size_t n,
                         Sink<Copy> sink) noexcept {
    std::size_t at = offset;
    const __m512i crc_in = _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c)));
    __m512i x;
    if (n - at >= 256) {
        __m512i acc[4] = {load512(src + at), load512(src + at + 64), load512(src + at + 128), load512(src + at + 192)};
        sink.template put<false>(at, acc[0]);
        sink.template put<false>(at + 64, acc[1]);
        sink.template put<false>(at + 128, acc[2]);
        sink.template put<false>(at + 192, acc[3]);
        acc[0] = _mm512_xor_si512(acc[0], crc_in);
        at += 256;
        at = fold_256_passes<Copy, Stream>(acc, src, at, n, sink);
        x = fold512(acc[0], multipliers512(kFoldBy1536), fold512(acc[1], multipliers512(kFoldBy1024), acc[3]));
        x = fold512(acc[2], multipliers512(kFoldBy512), x);
    } else {
        const __m512i d = load512(src + at);
        sink.template put<false>(at, d);
        x = _mm512_xor_si512(d, crc_in);
        at += 64;
    }
    const __m512i by512 = multipliers512(kFoldBy512);
    for (; n - at >= 64; at += 64) {
        const __m512i d = load512(src + at);
        sink.template put<false>(at, d);
        x = fold512(x, by512, d);
    }
    offset = at;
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

// At least 64 bytes folded down to one lane by the body for registers of
// `RegisterBits` (128, 256 or 512), each available only where the file that
// includes this one was built for it.
template <unsigned RegisterBits, bool Copy, bool Stream>
inline __m128i fold_at_least_64(std::uint32_t c, const std::uint8_t* src, std::size_t& offset, std::size_t n,
                                Sink<Copy> sink) noexcept {
    static_assert(RegisterBits == 128 || RegisterBits == 256 || RegisterBits == 512);
    if constexpr (RegisterBits == 512) {
#if defined(__AVX512F__) && defined(__VPCLMULQDQ__)
        return fold_wide<Copy, Stream>(c, src, offset, n, sink);
#else
        static_assert(RegisterBits != 512, "the 512-bit body needs AVX-512 and VPCLMULQDQ");
#endif
    } else if constexpr (RegisterBits == 256) {
#if defined(__AVX2__) && defined(__VPCLMULQDQ__)
        return fold_4x256<Copy, Stream>(c, src, offset, n, sink);
#else
        static_assert(RegisterBits != 256, "the 256-bit body needs AVX2 and VPCLMULQDQ");
#endif
    } else {
        return fold_4x128<Copy, Stream>(c, src, offset, n, sink);
    }
}

// The CRC of src[0, n) continued from `crc` (both in final form), the bytes
// copied to sink's destination on the way when Copy. Streaming stores need the
// destination aligned to 64 bytes.
template <unsigned RegisterBits, bool Copy, bool Stream = false>
std::uint32_t fold_update(std::uint32_t crc, const std::uint8_t* src, std::size_t n, Sink<Copy> sink) noexcept {
    // Below one lane the setup and the final reduction cost more than the table.
    if (n < 16) {
        // An empty range may come with null pointers, which memcpy must not see.
        if constexpr (Copy) {
            if (n != 0) {
                std::memcpy(sink.dst, src, n);
            }
        }
        return update_table(crc, src, n);
    }
    const std::uint32_t c = crc ^ 0xFFFFFFFFu;
    std::size_t at = 0;
    __m128i x;
    if (n >= 64) {
        x = fold_at_least_64<RegisterBits, Copy, Stream>(c, src, at, n, sink);
        if constexpr (Stream) {
            // Streamed lines must reach memory before anyone reads the result.
            _mm_sfence();
        }
    } else {
        const __m128i d = load128(src);
        sink.template put<false>(0, d);
        x = _mm_xor_si128(d, _mm_cvtsi32_si128(static_cast<int>(c)));
        at = 16;
    }
    const __m128i by128 = multipliers128(kFoldBy128);
    for (; n - at >= 16; at += 16) {
        const __m128i d = load128(src + at);
        sink.template put<false>(at, d);
        x = _mm_xor_si128(fold128(x, by128), d);
    }
    // The last 0-15 bytes: the final 16 bytes of the input, loaded again where
    // they overlap the lane already folded.
    if (const std::size_t r = n - at; r != 0) {
        const __m128i last16 = load128(src + n - 16);
        sink.template put<false>(n - 16, last16);
        x = append_tail(x, last16, r);
    }
    return reduce128(x) ^ 0xFFFFFFFFu;
}

// Copies src[0, n) to dst and returns their CRC continued from `crc`. A longer copy
// stores from the first 64-byte boundary of the destination on, a whole line at
// a time, after a short head; a large one streams those stores.
template <unsigned RegisterBits>
std::uint32_t fold_copy(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    if (n < kX86AlignedStoresFrom) {
        return fold_update<RegisterBits, true>(crc, src, n, Sink<true>{dst});
    }
    const std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(dst)) & 63;
    crc = fold_update<RegisterBits, true>(crc, src, head, Sink<true>{dst});
    if (n < kX86StreamingThreshold) {
        return fold_update<RegisterBits, true>(crc, src + head, n - head, Sink<true>{dst + head});
    }
    return fold_update<RegisterBits, true, true>(crc, src + head, n - head, Sink<true>{dst + head});
}

}  // namespace
}  // namespace wexo::crc32_detail
