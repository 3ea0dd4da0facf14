// Asks for a writable mapping's pages on a thread of its own while the caller
// writes the mapping. The requests cost about a fifth of a fast LZ4
// compression's time (256 MiB of a file's cache: 70 to 85 ms, against 320 ms to
// compress; more on a busy host), and they wait on the kernel, not on the
// processor the compression runs on, so running them beside it hides them. A
// page the caller reaches first is simply faulted in; a page asked for that
// the caller never writes goes when the file is cut to its size.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "file_mapping.h"

namespace wexo {

class BackgroundPopulation {
public:
    // Starts asking for the pages of [0, size) of `target`, in order. Where no
    // thread can be had, nothing is asked for, and the pages come as written.
    BackgroundPopulation(const FileMapping& target, std::size_t size) noexcept;
    // Stops at the next request and waits for the thread.
    ~BackgroundPopulation();
    BackgroundPopulation(const BackgroundPopulation&) = delete;
    BackgroundPopulation& operator=(const BackgroundPopulation&) = delete;

private:
    static void* run(void* self) noexcept;

    const FileMapping& target_;
    std::size_t size_;
    std::atomic<bool> stop_{false};
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace wexo
