#include "file_decoding.h"

#include <cerrno>
#include <cstring>

#include "crc32.h"
#include "decoder.h"
#include "lz4_piece_decoder.h"
#include "mapping_fault_guard.h"
#include "scratch_pool.h"

namespace wexo {

SystemError shortened_source() noexcept { return SystemError{EIO, "the source file was shortened while it was read"}; }
SystemError shortened_target() noexcept {
    return SystemError{EIO, "the target file was shortened while it was written"};
}
SystemError too_many_watched() noexcept { return SystemError{EAGAIN, "too many files are mapped at once"}; }

namespace {

using Bytes = std::span<const std::uint8_t>;

// The CRC over the payload as stored, a window at a time, each window's pages
// given back once it is read.
CodecStatus check_crc_in_windows(const FileMapping& source, const Container& container) {
    const Bytes payload = container.payload;
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < payload.size(); at += kFileWindow) {
        const std::size_t length = payload.size() - at < kFileWindow ? payload.size() - at : kFileWindow;
        source.populate_for_reading(at, at + length);
        crc = update_fastest(crc, payload.data() + at, length);
        source.release(at, at + length);
    }
    if (crc != container.crc32) return CodecError::crc_mismatch(container.crc32, crc);
    return std::nullopt;
}

// Where `part` of the file begins in its mapping.
std::size_t offset_in(const FileMapping& source, Bytes part) noexcept {
    return static_cast<std::size_t>(part.data() - source.bytes().data());
}

// Asks for the payload's pages ahead of a piece decoder, a step at a time, so
// that they come in a few requests and not by a fault each: the CRC pass gave
// them back behind it.
class PayloadReadAhead {
public:
    PayloadReadAhead(const FileMapping& source, const Container& container, std::size_t step) noexcept
        : source_(source), offset_(offset_in(source, container.payload)), step_(step) {}

    // Before a piece that may read up to `reach` bytes of payload from `used` on.
    void before(std::size_t used, std::size_t reach) noexcept {
        if (used + reach >= asked_) {
            source_.populate_for_reading(offset_ + asked_, offset_ + asked_ + step_);
            asked_ += step_;
        }
    }

private:
    const FileMapping& source_;
    std::size_t offset_;
    std::size_t step_;
    std::size_t asked_ = 0;
};

// What the checks that precede any writing found: the content's size and, for
// content that lies in the payload as it is, where.
struct Checked {
    std::size_t size = 0;
    bool copied = false;
    Bytes content;
};

// The container's checks in the module's order: length, magic and payload
// size, the CRC, then the type and the claimed size (a claim that no block can
// meet shown in scratch space, as the module shows it).
std::variant<Checked, FileFailure> check_container(const FileMapping& source, Container& container) {
    auto read = read_container(source.bytes());
    if (auto* error = std::get_if<CodecError>(&read)) return FileFailure(CodecFailure(std::move(*error)));
    container = std::get<Container>(read);
    if (CodecStatus damaged = check_crc_in_windows(source, container)) return FileFailure(std::move(*damaged));
    const DecodeRoute route = route_of(container);
    if (route.kind == DecodeRoute::Kind::Copy) return Checked{route.result_size, true, route.content};
    auto claim = check_result(container);
    if (auto* error = std::get_if<CodecError>(&claim)) return FileFailure(CodecFailure(std::move(*error)));
    const ResultSize size = std::get<ResultSize>(claim);
    if (size.cap != 0) return FileFailure(decode_capped(container, size.cap));
    return Checked{size.size, false, {}};
}

FileOutcome decode_into_target(const FileMapping& source, const Container& container, const Checked& checked,
                               int target_fd, std::size_t whole_up_to) {
    auto mapped = FileMapping::map_target(target_fd, checked.size);
    if (auto* error = std::get_if<SystemError>(&mapped)) return FileFailure(std::move(*error));
    const FileMapping& target = std::get<FileMapping>(mapped);
    const MappingFaultScope watch(target.bytes().data(), checked.size);
    if (!watch.ok()) return FileFailure(too_many_watched());
    const std::span<std::uint8_t> out = target.writable_bytes();
    const std::size_t content_offset = offset_in(source, checked.content);

    CodecStatus status;
    if (checked.copied) {
        for (std::size_t at = 0; at < checked.size; at += kFileWindow) {
            const std::size_t length = checked.size - at < kFileWindow ? checked.size - at : kFileWindow;
            target.populate_for_writing(at, at + length);
            std::memcpy(out.data() + at, checked.content.data() + at, length);
            target.release(at, at + length);
            source.release(content_offset + at, content_offset + at + length);
        }
    } else if (checked.size <= whole_up_to) {
        // One liblz4 call over the whole block, into the whole target, its
        // pages and the payload's asked for first.
        const std::size_t payload_offset = offset_in(source, container.payload);
        source.populate_for_reading(payload_offset, payload_offset + container.payload.size());
        target.populate_for_writing(0, checked.size);
        status = decode_block(container, out);
    } else {
        Lz4PieceDecoder decoder(container.payload, checked.size);
        std::size_t released = 0;
        PayloadReadAhead ahead(source, container, kFileWindow);
        while (!decoder.done() && !status) {
            ahead.before(decoder.input_used(), kFileWindow);
            const auto piece = decoder.next(kFileWindow);
            target.populate_for_writing(piece.output_begin, piece.output_end);
            status = decoder.decode(piece, out.subspan(piece.output_begin, piece.output_end - piece.output_begin));
            // The content a later piece may reach back into stays mapped.
            const std::size_t keep = piece.output_end < kLz4PrefixSize ? 0 : piece.output_end - kLz4PrefixSize;
            if (keep > released) {
                target.release(released, keep);
                released = keep;
            }
            source.release(0, decoder.input_used());
        }
    }
    if (watch.faulted()) return FileFailure(shortened_target());
    if (status) return FileFailure(std::move(*status));
    return checked.size;
}

// Storage for test_file's pieces, kept from call to call: the room for a
// window and the prefix that the next piece reaches back into.
constexpr std::size_t kTestWindow = std::size_t{2} << 20;
constinit ScratchPool test_pool(kTestWindow * 2 + kLz4PrefixSize);

CodecStatus decode_dropping(const FileMapping& source, const Container& container, std::size_t size) {
    Lz4PieceDecoder decoder(container.payload, size);
    const ScratchLease lease(test_pool, test_pool.limit());
    if (!lease.data()) return OutOfMemory{test_pool.limit()};
    std::uint8_t* const ring = lease.data();
    const std::size_t capacity = test_pool.limit();
    std::size_t at = 0;  // where the next piece's output goes in the ring
    ByteBuffer large;    // for a piece longer than the ring
    PayloadReadAhead ahead(source, container, 4 * kTestWindow);
    while (!decoder.done()) {
        ahead.before(decoder.input_used(), kTestWindow);
        const auto piece = decoder.next(kTestWindow);
        if (!piece.literals.empty()) {
            // The literals that end the block: the CRC has read them, and
            // nothing after them needs them as a prefix.
            if (CodecStatus failed = decoder.decode(piece, {})) return failed;
            continue;
        }
        const std::size_t length = piece.output_end - piece.output_begin;
        const std::size_t prefix = at < kLz4PrefixSize ? at : kLz4PrefixSize;
        std::uint8_t* base = ring;
        if (at + length > capacity) {
            // The prefix moves to the front, and the piece follows it there or,
            // when even that is too small, in storage of its own.
            if (prefix + length > capacity) {
                large = ByteBuffer::allocate(prefix + length);
                if (!large.ok()) return OutOfMemory{prefix + length};
                base = large.data();
            }
            std::memmove(base, ring + at - prefix, prefix);
            at = prefix;
        }
        if (CodecStatus failed = decoder.decode(piece, {base + at, length})) return failed;
        source.release(0, decoder.input_used());
        if (base != ring) {
            // Back into the ring, with the new prefix.
            const std::size_t kept = at + length < kLz4PrefixSize ? at + length : kLz4PrefixSize;
            std::memmove(ring, base + at + length - kept, kept);
            at = kept;
            large = ByteBuffer();
        } else {
            at += length;
        }
    }
    return std::nullopt;
}

}  // namespace

FileOutcome decode_file(int source_fd, int target_fd, std::size_t whole_up_to) {
    return on_mapped_source(source_fd, [&](const FileMapping& source) -> FileOutcome {
        Container container;
        auto checked = check_container(source, container);
        if (auto* failure = std::get_if<FileFailure>(&checked)) return std::move(*failure);
        return decode_into_target(source, container, std::get<Checked>(checked), target_fd, whole_up_to);
    });
}

FileOutcome test_file(int source_fd) {
    return on_mapped_source(source_fd, [&](const FileMapping& source) -> FileOutcome {
        Container container;
        auto checked = check_container(source, container);
        if (auto* failure = std::get_if<FileFailure>(&checked)) return std::move(*failure);
        // Content that lies in the payload as it is was checked whole by the CRC.
        const Checked& sound = std::get<Checked>(checked);
        if (!sound.copied) {
            CodecStatus status = decode_dropping(source, container, sound.size);
            if (status) return FileFailure(std::move(*status));
        }
        return sound.size;
    });
}

}  // namespace wexo
