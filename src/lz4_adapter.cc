// Every call into liblz4 goes through here. liblz4 takes lengths and sizes as
// signed 32-bit integers, so each one is range-checked before it is narrowed.
#include "lz4_adapter.h"

#include <lz4.h>
#include <lz4hc.h>

#include <climits>
#include <cstring>

#include "scratch_pool.h"

namespace wexo {
namespace {

constexpr AdapterError kInputTooLong{AdapterErrorKind::InvalidInput, lz4_text::kInputTooLong};
constexpr AdapterError kCompressionFailed{AdapterErrorKind::Other, lz4_text::kCompressionFailed};
constexpr AdapterError kNegativeSize{AdapterErrorKind::InvalidInput, lz4_text::kNegativeSize};
constexpr AdapterError kSizeTooBig{AdapterErrorKind::InvalidInput, lz4_text::kSizeTooBig};
constexpr AdapterError kOutputTooSmall{AdapterErrorKind::InvalidInput, lz4_text::kOutputTooSmall};
constexpr AdapterError kDecompressionFailed{AdapterErrorKind::InvalidData, lz4_text::kDecompressionFailed};

// liblz4 is handed a real address even for an empty range, which a default
// std::span does not have.
const char* source_of(std::span<const std::uint8_t> bytes) noexcept {
    static const char nothing = 0;
    return bytes.empty() ? &nothing : reinterpret_cast<const char*>(bytes.data());
}

// Output capacity as liblz4 takes it; a larger range is simply not used in full.
int capacity_of(std::span<std::uint8_t> output) noexcept {
    return output.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(output.size());
}

// From this length on (64 KiB plus liblz4's 11-byte end margin),
// LZ4_compress_default indexes its hash table by 32-bit position, and then it
// runs the same compressor as the first block of a new stream: the same hash,
// the same match search and limits, so the same bytes (the tests compare the
// two around this length). The streaming copy of that code is the one called
// because it was measured faster on long runs of one byte and never slower
// (figures in docs/benchmarks.md). Below this length LZ4_compress_default
// indexes by 16-bit position, which the streaming API never does, so it is
// called itself.
constexpr int kStreamingFrom = 64 * 1024 + 11;

int compress_fast(const char* source, char* destination, int length, int capacity) noexcept {
    // On 32-bit targets LZ4_compress_default may index by pointer instead, which
    // the streaming API does not: there it is always called itself.
    if (sizeof(void*) != 8 || length < kStreamingFrom) {
        return LZ4_compress_default(source, destination, length, capacity);
    }
    // The state liblz4 would otherwise keep on its own stack, used for one block.
    LZ4_stream_t stream;
    LZ4_initStream(&stream, sizeof stream);
    return LZ4_compress_fast_continue(&stream, source, destination, length, capacity, 1);
}

// The state of high-compression mode, 256 KiB, which LZ4_compress_HC allocates
// and frees on every call: kept instead (scratch_pool.h says why).
// LZ4_compress_HC is LZ4_compress_HC_extStateHC on a state of its own, so both
// make the same bytes; the state is made ready for a new block at every call.
constinit ScratchPool hc_states(sizeof(LZ4_streamHC_t));

int compress_high(const char* source, char* destination, int length, int capacity, int level) noexcept {
    const ScratchLease state(hc_states, static_cast<std::size_t>(LZ4_sizeofStateHC()));
    // A state larger than this build knows of, or no memory for one: liblz4's own way.
    if (state.data() == nullptr) return LZ4_compress_HC(source, destination, length, capacity, level);
    return LZ4_compress_HC_extStateHC(state.data(), source, destination, length, capacity, level);
}

}  // namespace

bool AdapterError::operator==(const AdapterError& o) const noexcept {
    return kind == o.kind && std::strcmp(text, o.text) == 0;
}

namespace Lz4Adapter {

std::int32_t compress_bound(std::size_t length) noexcept {
    if (length > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return 0;
    return LZ4_compressBound(static_cast<int>(length));
}

const AdapterError* check_decompressed_size(std::int32_t size) noexcept {
    if (size < 0) return &kNegativeSize;
    if (LZ4_compressBound(size) <= 0) return &kSizeTooBig;
    return nullptr;
}

AdapterResult<ByteBuffer> compress(std::span<const std::uint8_t> input, CompressMode mode) noexcept {
    const std::int32_t bound = compress_bound(input.size());
    if (bound <= 0) return kInputTooLong;
    ByteBuffer block = ByteBuffer::allocate(static_cast<std::size_t>(bound));
    if (!block.ok()) return OutOfMemory{static_cast<std::size_t>(bound)};
    auto written = compress_into(input, mode, block.span());
    if (const auto* error = std::get_if<AdapterError>(&written)) return *error;
    block.set_size(std::get<std::size_t>(written));
    return block;
}

std::variant<std::size_t, AdapterError> compress_into(std::span<const std::uint8_t> input, CompressMode mode,
                                                      std::span<std::uint8_t> output) noexcept {
    if (compress_bound(input.size()) <= 0) return kInputTooLong;
    const char* source = source_of(input);
    char* destination = reinterpret_cast<char*>(output.data());
    const int length = static_cast<int>(input.size());
    const int capacity = capacity_of(output);
    const int written = mode.kind == CompressMode::Kind::HighCompression
                            ? compress_high(source, destination, length, capacity, mode.level)
                            : compress_fast(source, destination, length, capacity);
    if (written <= 0) return kCompressionFailed;
    return static_cast<std::size_t>(written);
}

AdapterResult<ByteBuffer> decompress(std::span<const std::uint8_t> block, std::int32_t size) noexcept {
    // Checked before allocating, so that a bad size never costs a buffer.
    if (const AdapterError* error = check_decompressed_size(size)) return *error;
    ByteBuffer output = ByteBuffer::allocate(static_cast<std::size_t>(size));
    if (!output.ok()) return OutOfMemory{static_cast<std::size_t>(size)};
    auto produced = decompress_into(block, size, output.span());
    if (const auto* error = std::get_if<AdapterError>(&produced)) return *error;
    output.set_size(std::get<std::size_t>(produced));
    return output;
}

std::variant<std::size_t, AdapterError> decompress_into(std::span<const std::uint8_t> block, std::int32_t size,
                                                        std::span<std::uint8_t> output) noexcept {
    if (const AdapterError* error = check_decompressed_size(size)) return *error;
    if (output.size() < static_cast<std::size_t>(size)) return kOutputTooSmall;
    // liblz4 rejects a negative block length itself; one that does not fit an int
    // at all must not be narrowed into a small positive one.
    if (block.size() > static_cast<std::size_t>(INT_MAX)) return kDecompressionFailed;
    const int produced = LZ4_decompress_safe(source_of(block), reinterpret_cast<char*>(output.data()),
                                             static_cast<int>(block.size()), size);
    if (produced < 0) return kDecompressionFailed;
    return static_cast<std::size_t>(produced);
}

namespace {

// liblz4 looks back at most 64 KiB; a prefix that reaches that far lets it skip
// the offset checks that a shorter one needs.
constexpr std::size_t kLz4Window = 64 * 1024;

int prefix_length(std::size_t prefix) noexcept {
    return static_cast<int>(prefix < kLz4Window ? prefix : kLz4Window);
}

}  // namespace

const AdapterError* decompress_piece(std::span<const std::uint8_t> rest, std::span<std::uint8_t> output,
                                     std::size_t prefix) noexcept {
    if (rest.size() > static_cast<std::size_t>(INT_MAX) || output.size() > static_cast<std::size_t>(INT_MAX)) {
        return &kDecompressionFailed;
    }
    char* const dst = reinterpret_cast<char*>(output.data());
    const int length = prefix_length(prefix);
#if LZ4_VERSION_NUMBER >= 10904
    const int produced = LZ4_decompress_safe_partial_usingDict(
        source_of(rest), dst, static_cast<int>(rest.size()), static_cast<int>(output.size()),
        static_cast<int>(output.size()), dst - length, length);
#else
    const int produced = -1;  // never asked (kDecodesInPieces)
    (void)dst;
    (void)length;
#endif
    if (produced < 0 || static_cast<std::size_t>(produced) != output.size()) return &kDecompressionFailed;
    return nullptr;
}

std::variant<std::size_t, AdapterError> decompress_rest(std::span<const std::uint8_t> rest,
                                                        std::span<std::uint8_t> output, std::size_t prefix) noexcept {
    if (rest.size() > static_cast<std::size_t>(INT_MAX) || output.size() > static_cast<std::size_t>(INT_MAX)) {
        return kDecompressionFailed;
    }
    char* const dst = reinterpret_cast<char*>(output.data());
    const int length = prefix_length(prefix);
    const int produced = LZ4_decompress_safe_usingDict(source_of(rest), dst, static_cast<int>(rest.size()),
                                                       static_cast<int>(output.size()), dst - length, length);
    if (produced < 0) return kDecompressionFailed;
    return static_cast<std::size_t>(produced);
}

}  // namespace Lz4Adapter
}  // namespace wexo
