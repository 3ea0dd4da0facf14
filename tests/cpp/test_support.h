// Helpers shared by the codec tests: byte vectors, containers built independently
// of the Encoder (zlib's CRC, hand-written footers), large untouched mappings, a
// lowered address-space limit, the codec's steps run in the order their callers
// run them with a record of what the result was made at, and one-line renderings of outcomes so that tables of cases can state what they
// expect as text.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "byte_buffer.h"
#include "codec_error.h"
#include "container_format.h"
#include "decoder.h"
#include "encoder.h"

namespace wexo::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 engine(seed);
    Bytes out(length);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(engine());
    return out;
}

// Text that LZ4 compresses well: numbered words, cut to `length`.
inline Bytes text_content(std::size_t length) {
    Bytes out;
    for (std::size_t i = 0; out.size() < length; ++i) {
        const std::string word = "file " + std::to_string(i % 977) + " ";
        out.insert(out.end(), word.begin(), word.end());
    }
    out.resize(length);
    return out;
}

// An LZ4 block of literals only (up to 14): the token, then the bytes themselves.
inline Bytes literal_block(std::string_view text) {
    Bytes block(1 + text.size());
    block[0] = static_cast<std::uint8_t>(text.size() << 4);
    std::copy(text.begin(), text.end(), block.begin() + 1);
    return block;
}

inline Bytes contents(const ByteBuffer& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.size()); }

// zlib's CRC-32: the reference the codec's own checksum must agree with.
inline std::uint32_t reference_crc(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

// A container around `payload` with a correct CRC and the given footer fields.
inline Bytes container(const Bytes& payload, std::uint32_t original_size, std::uint32_t comp_type) {
    Footer footer;
    footer.original_size = original_size;
    footer.compressed_size = static_cast<std::uint32_t>(payload.size());
    footer.crc32 = reference_crc(payload);
    footer.comp_type = comp_type;
    Bytes out = payload;
    out.resize(payload.size() + FOOTER_SIZE);
    footer.write(out.data() + payload.size());
    return out;
}

inline Footer footer_of(const Bytes& container_bytes) {
    return Footer::read(container_bytes.data() + container_bytes.size() - FOOTER_SIZE);
}

// An anonymous mapping that reserves address space only: a page costs memory once
// it is written, so a test can hand the codec gigabytes it never reads.
class Mapping {
public:
    Mapping(std::size_t size, int protection) : size_(size) {
        void* at = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at != MAP_FAILED) data_ = static_cast<std::uint8_t*>(at);
    }
    ~Mapping() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool ok() const { return data_ != nullptr; }
    std::uint8_t* data() { return data_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

// Lowers the soft address-space limit to a little above what the process uses,
// and restores it on the way out, so that reserving memory fails even where no
// page of it would be touched. Under a sanitizer it leaves the limit alone: the
// sanitizer's allocator ends the process where malloc would return null.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t headroom) {
        if (sanitized() || getrlimit(RLIMIT_AS, &saved_) != 0) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = address_space_in_use() + headroom;
        active_ = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() {
        if (active_) setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

    // Whether a reservation beyond the headroom fails here: emulators may accept
    // the limit without enforcing it.
    bool enforced() const {
        if (!active_) return false;
        constexpr std::size_t GiB = std::size_t{1} << 30;
        void* probe = mmap(nullptr, GiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (probe == MAP_FAILED) return true;
        munmap(probe, GiB);
        return false;
    }

private:
    static constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
        return true;
#endif
#endif
        return false;
    }

    static std::size_t address_space_in_use() {
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm != nullptr) {
            if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }

    rlimit saved_{};
    bool active_ = false;
};

// What a run of the codec's steps asked of its caller: the sizes a result was
// made at (pre-filled with a pattern, so that nothing can rely on zeroed memory,
// or refused when `refuse` is set), the results shortened, the long
// decompression steps run with their sizes (by which a caller may let other
// work run), the results dropped after a failure, and the result kept.
struct StepRecord {
    explicit StepRecord(bool refuse_storage = false) : refuse(refuse_storage) {}

    bool refuse;
    bool shorten_fails = false;  // a shortened result that runs out of memory and is lost

    std::vector<std::size_t> requests;
    std::vector<std::size_t> shrinks;
    std::vector<std::size_t> work;
    int discards = 0;
    Bytes storage;

    // A result of `size` bytes, or null (refused).
    std::uint8_t* make(std::size_t size) {
        requests.push_back(size);
        if (refuse) return nullptr;
        storage.assign(size, 0xCD);
        return size == 0 ? &empty_ : storage.data();
    }
    std::span<std::uint8_t> made() { return {storage.empty() ? &empty_ : storage.data(), storage.size()}; }
    CodecStatus drop_on(CodecStatus status) {
        if (status) {
            ++discards;
            storage.clear();
        }
        return status;
    }

private:
    std::uint8_t empty_ = 0;
};

// The decoder's steps in the order decoder.h gives, as the Python surface runs them.
inline CodecStatus decode(std::span<const std::uint8_t> input, StepRecord& record) {
    const auto read = read_container(input);
    if (const auto* error = std::get_if<CodecError>(&read)) return *error;
    const Container& c = std::get<Container>(read);
    const DecodeRoute route = route_of(c);
    if (route.kind != DecodeRoute::Kind::Checked) {
        if (!record.make(route.result_size)) return storage_refused(c, route.result_size);
        if (route.kind == DecodeRoute::Kind::Copy) return record.drop_on(copy_checked(c, route.content, record.made()));
        const auto complete = decode_sparse(c, record.made());
        if (const auto* error = std::get_if<CodecError>(&complete)) return record.drop_on(*error);
        if (std::get<bool>(complete)) return std::nullopt;
        record.work.push_back(route.result_size);
        return record.drop_on(decode_rest_of_sparse(c, record.made()));
    }
    if (CodecStatus damaged = check_crc(c)) return damaged;
    const auto claim = check_result(c);
    if (const auto* error = std::get_if<CodecError>(&claim)) return *error;
    const ResultSize size = std::get<ResultSize>(claim);
    if (size.cap != 0) {
        record.work.push_back(static_cast<std::size_t>(size.cap));
        return decode_capped(c, size.cap);
    }
    if (!record.make(size.size)) return OutOfMemory{size.size};
    record.work.push_back(size.size);
    return record.drop_on(decode_block(c, record.made()));
}

// The encoder's steps in the order encoder.h gives.
inline CodecStatus encode(std::span<const std::uint8_t> input, std::uint32_t comp_type, StepRecord& record) {
    if (comp_type == COMP_NONE) {
        const auto size = stored_size(input);
        if (const auto* too_large = std::get_if<ContentTooLarge>(&size)) return *too_large;
        if (!record.make(std::get<std::size_t>(size))) return OutOfMemory{std::get<std::size_t>(size)};
        write_stored(input, record.made());
        return std::nullopt;
    }
    BlockEncoder encoder(input, comp_type);
    if (encoder.refusal()) return *encoder.refusal();
    if (encoder.uses_scratch()) {
        const auto size = encoder.compress_to_scratch();
        if (const auto* error = std::get_if<CodecError>(&size)) return *error;
        if (!record.make(std::get<std::size_t>(size))) return OutOfMemory{std::get<std::size_t>(size)};
        encoder.copy_from_scratch(record.made());
        return std::nullopt;
    }
    if (!record.make(encoder.in_place_size())) return OutOfMemory{encoder.in_place_size()};
    const auto size = encoder.compress_into(record.made());
    if (const auto* error = std::get_if<CodecError>(&size)) return record.drop_on(*error);
    const std::size_t kept = std::get<std::size_t>(size);
    record.shrinks.push_back(kept);
    if (record.shorten_fails) {
        record.storage.clear();
        return OutOfMemory{kept};
    }
    record.storage.resize(kept);
    return std::nullopt;
}

inline std::string describe(const CodecFailure& failure) {
    if (const auto* error = std::get_if<CodecError>(&failure)) return error->message();
    if (const auto* shortage = std::get_if<OutOfMemory>(&failure)) {
        return "out of memory: " + std::to_string(shortage->requested) + " bytes";
    }
    return std::get<ContentTooLarge>(failure).message();
}

inline std::string describe(const CodecStatus& status) { return status ? describe(*status) : "ok"; }

inline std::string describe(const std::variant<ByteBuffer, CodecFailure>& result) {
    if (const auto* failure = std::get_if<CodecFailure>(&result)) return describe(*failure);
    return "ok";
}

}  // namespace wexo::test
