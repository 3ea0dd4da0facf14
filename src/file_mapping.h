// Regular files mapped into memory for the codec to read or write in place,
// with the page requests that keep a large file's mapped pages few: ask for a
// window's pages before it is used, and give them back (the data stays in the
// page cache) once it is done with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace wexo {

// A system call that failed: its errno and what was being done, for the
// caller's OSError.
struct SystemError {
    int code = 0;
    std::string what;
    bool operator==(const SystemError&) const = default;
};

class FileMapping {
public:
    FileMapping() noexcept = default;
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    // The whole of the regular file open for reading on `fd`, read-only. An
    // empty file maps to an empty span.
    static std::variant<FileMapping, SystemError> map_source(int fd);

    // The regular file open for reading and writing on `fd`, made exactly
    // `size` bytes long (anything it held past that is cut, so that the file
    // ends where the work written into it ends; its blocks are allocated where
    // the file system can, so that a full disk is reported here and not by a
    // fault during the work), mapped shared and writable.
    static std::variant<FileMapping, SystemError> map_target(int fd, std::size_t size);

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    std::span<std::uint8_t> writable_bytes() const noexcept { return {data_, size_}; }

    // The whole pages inside [from, to) asked for in advance, for reading or
    // for writing (Linux 5.14's requests; nothing where the kernel refuses).
    void populate_for_reading(std::size_t from, std::size_t to) const noexcept;
    void populate_for_writing(std::size_t from, std::size_t to) const noexcept;
    // The whole pages inside [from, to) taken out of the process's memory; what
    // was written to them stays in the file.
    void release(std::size_t from, std::size_t to) const noexcept;

private:
    FileMapping(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace wexo
