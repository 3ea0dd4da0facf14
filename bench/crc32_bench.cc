// CRC-32 throughput: our table and hardware paths against zlib and ISA-L at
// sizes from 1 byte to 64 MiB, and crc32_copy against memcpy. After the runs a
// table of ratios, all measured in this one process, is printed.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crc32.h"
#include "crc32_cpu_features.h"
#include "crc32_kernels.h"

namespace {

using wexo::crc32_detail::CrcCpuFeatures;
using UpdateFunction = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

// Equal to 4^13, so multiplying by 4 from 1 lands on it exactly, both in crc_sizes and in the loop
// of print_ratios. It must also stay a multiple of 64 for aligned_alloc and of 8 for the fill in
// input().
constexpr std::size_t kMaxSize = std::size_t{64} << 20;

// Memory from std::aligned_alloc has to go back through std::free; the default delete[] of
// unique_ptr would be undefined behaviour.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// The size should be a multiple of the alignment, 64, which holds for both constants passed here.
// The bytes come back uninitialised, so each caller fills them before handing them out.
AlignedBytes aligned_bytes(std::size_t size) {
    return AlignedBytes(static_cast<std::uint8_t*>(std::aligned_alloc(64, size)));
}

// One random input shared by every benchmark, 64-byte aligned.
const std::uint8_t* input() {
    // Built on the first call and kept until exit. run_crc makes that call before its timing loop,
    // so generating the data is never part of a measurement.
    static const AlignedBytes bytes = [] {
        AlignedBytes b = aligned_bytes(kMaxSize);
        // A fixed seed gives the same bytes on every run, so results from separate runs are over
        // equal input.
        std::mt19937_64 generator(42);
        // Whole 8-byte words cover the buffer with no tail: 67108864 / 8 = 8388608 steps.
        for (std::size_t i = 0; i < kMaxSize; i += 8) {
            const std::uint64_t word = generator();
            std::memcpy(b.get() + i, &word, 8);
        }
        return b;
    }();
    return bytes.get();
}

const CrcCpuFeatures& features() {
    static const CrcCpuFeatures f = wexo::crc32_detail::detect_crc_cpu_features();
    return f;
}

// crc32_z takes a size_t length, where zlib's plain crc32 takes an unsigned int. Its result is an
// unsigned long that holds a 32-bit value, so the narrowing loses nothing.
std::uint32_t zlib_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint32_t>(crc32_z(crc, data, length));
}
// ISA-L has several CRC-32 variants; this one uses the reflected gzip polynomial and the same
// starting and chaining convention as zlib, which the equality check in run_crc depends on.
std::uint32_t isal_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    return crc32_gzip_refl(crc, data, length);
}

// Shared body of the CRC benchmarks. Every contender is reached through the same kind of function
// pointer, so the call overhead, which weighs heavily at 1 byte, is alike for all.
void run_crc(benchmark::State& state, UpdateFunction update, bool available) {
    // This has to come before the first call of update, since running a kernel whose instructions
    // the processor lacks would stop the whole program.
    if (!available) {
        state.SkipWithError("this processor or target lacks the path");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = input();
    // Every contender must give zlib's value, or its speed means nothing.
    if (update(0, data, size) != zlib_update(0, data, size)) {
        // A skipped run leaves no rate in RatioReporter, so a path with a wrong result cannot
        // enter the ratios.
        state.SkipWithError("wrong CRC");
        return;
    }
    std::uint32_t crc = 0;
    for (auto _ : state) {
        // Each result is the starting value of the next call. That dependency stops the compiler
        // from hoisting the call out of the loop and the processor from overlapping the CRC chains
        // of successive iterations.
        crc = update(crc, data, size);
        benchmark::DoNotOptimize(crc);
    }
    // The library divides this total by the elapsed time to make the bytes_per_second counter that
    // RatioReporter reads. For example, 1000 iterations at size 4096 count as 4096000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The lambda captures nothing and so converts to UpdateFunction; the same form is used for the
// other wexo paths below.
void BM_table(benchmark::State& s) {
    run_crc(s, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) { return wexo::update_table(c, d, n); }, true);
}
void BM_hardware(benchmark::State& s) {
    run_crc(s, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) { return wexo::update_fastest(c, d, n); },
            wexo::has_crc32_instructions());
}
#if defined(WEXO_CRC32_X86_KERNELS)
void BM_x86_clmul(benchmark::State& s) {
    run_crc(s, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) { return wexo::crc32_detail::update_x86_clmul(c, d, n); },
            features().x86_clmul);
}
// Both flags must hold; with only one of them set the benchmark is skipped. The copying
// counterpart below has the same condition.
void BM_x86_vpclmul256(benchmark::State& s) {
    run_crc(s, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) { return wexo::crc32_detail::update_x86_vpclmul256(c, d, n); },
            features().x86_clmul && features().x86_vpclmul256);
}
void BM_x86_vpclmul(benchmark::State& s) {
    run_crc(s, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) { return wexo::crc32_detail::update_x86_vpclmul(c, d, n); },
            features().x86_clmul && features().x86_vpclmul512);
}
#endif
#if defined(WEXO_CRC32_ARM64_KERNEL)
void BM_arm64_crc(benchmark::State& s) {
    run_crc(s, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) { return wexo::crc32_detail::update_arm64_crc(c, d, n); },
            features().arm64_crc32);
}
#endif
void BM_zlib(benchmark::State& s) { run_crc(s, zlib_update, true); }
void BM_isal(benchmark::State& s) { run_crc(s, isal_update, true); }

// Yields 1, 4, 16 and so on up to 67108864. The library appends the size to the name, as in
// BM_table/16, and print_ratios builds those same names, so a change of range or multiplier has to
// be made there too.
void crc_sizes(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(4)->Range(1, static_cast<std::int64_t>(kMaxSize));
}
// The registered name is the function's own. print_ratios looks it up as a string, so renaming a
// function without changing the string there makes its column read as not measured.
BENCHMARK(BM_table)->Apply(crc_sizes);
BENCHMARK(BM_hardware)->Apply(crc_sizes);
#if defined(WEXO_CRC32_X86_KERNELS)
BENCHMARK(BM_x86_clmul)->Apply(crc_sizes);
BENCHMARK(BM_x86_vpclmul256)->Apply(crc_sizes);
BENCHMARK(BM_x86_vpclmul)->Apply(crc_sizes);
#endif
#if defined(WEXO_CRC32_ARM64_KERNEL)
BENCHMARK(BM_arm64_crc)->Apply(crc_sizes);
#endif
BENCHMARK(BM_zlib)->Apply(crc_sizes);
BENCHMARK(BM_isal)->Apply(crc_sizes);

// Copying: memcpy alone, memcpy then a separate CRC pass, crc32_copy and each
// copy kernel, at sizes from L1 to well past the last-level cache. Source and
// destination are 64-byte aligned and written before the runs, so no page
// faults are timed.
constexpr std::size_t kCopySizes[] = {std::size_t{4} << 10, std::size_t{64} << 10, std::size_t{1} << 20,
                                      std::size_t{16} << 20, std::size_t{256} << 20};
// Must be no smaller than the largest entry of kCopySizes, because both copy buffers have this
// size and run_copy uses the entry as its length.
constexpr std::size_t kLargestCopy = std::size_t{256} << 20;

const std::uint8_t* copy_source() {
    static const AlignedBytes bytes = [] {
        AlignedBytes b = aligned_bytes(kLargestCopy);
        // Repeats the random input four times, 4 x 64 MiB = 256 MiB. The total is a multiple of
        // kMaxSize, so the last block ends exactly at the end of the buffer.
        for (std::size_t i = 0; i < kLargestCopy; i += kMaxSize) {
            std::memcpy(b.get() + i, input(), kMaxSize);
        }
        return b;
    }();
    return bytes.get();
}

std::uint8_t* copy_destination() {
    static const AlignedBytes bytes = [] {
        AlignedBytes b = aligned_bytes(kLargestCopy);
        std::memset(b.get(), 0, kLargestCopy);
        return b;
    }();
    return bytes.get();
}

using CopyFunction = wexo::crc32_detail::CrcCopyFunction;

// Hands the CRC back unchanged just to fit CopyFunction, so that plain memcpy is timed through the
// same loop and pointer call as the kernels.
std::uint32_t memcpy_only(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    std::memcpy(dst, src, n);
    return crc;
}
// Walks the source twice, once to copy and once to checksum. This is the baseline a fused copy has
// to beat, above all at sizes that no longer fit in cache.
std::uint32_t memcpy_then_crc(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    std::memcpy(dst, src, n);
    return wexo::update_fastest(crc, src, n);
}

// The copying twin of run_crc. Both buffers are fetched before the loop, so their first-use setup
// is not timed.
void run_copy(benchmark::State& state, CopyFunction copy, bool available) {
    if (!available) {
        state.SkipWithError("this processor or target lacks the path");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* source = copy_source();
    std::uint8_t* destination = copy_destination();
    for (auto _ : state) {
        std::uint32_t crc = copy(0, destination, source, size);
        benchmark::DoNotOptimize(crc);
        // Nothing reads the destination, so without this the compiler could drop the stores of an
        // inlined copy as dead.
        benchmark::ClobberMemory();
    }
    // Each byte counts once although it is both read and written. That keeps the rate comparable
    // with the CRC-only rate, which print_ratios divides by memcpy's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_copy_memcpy(benchmark::State& s) { run_copy(s, memcpy_only, true); }
void BM_copy_memcpy_then_crc(benchmark::State& s) { run_copy(s, memcpy_then_crc, true); }
void BM_copy_crc32_copy(benchmark::State& s) { run_copy(s, wexo::crc32_copy, true); }
void BM_copy_table(benchmark::State& s) { run_copy(s, wexo::copy_table, true); }
#if defined(WEXO_CRC32_X86_KERNELS)
void BM_copy_x86_clmul(benchmark::State& s) {
    run_copy(s, wexo::crc32_detail::copy_x86_clmul, features().x86_clmul);
}
void BM_copy_x86_vpclmul256(benchmark::State& s) {
    run_copy(s, wexo::crc32_detail::copy_x86_vpclmul256, features().x86_clmul && features().x86_vpclmul256);
}
void BM_copy_x86_vpclmul(benchmark::State& s) {
    run_copy(s, wexo::crc32_detail::copy_x86_vpclmul, features().x86_clmul && features().x86_vpclmul512);
}
#endif

// Registers one run per entry, named for instance BM_copy_table/4096. print_ratios walks the same
// array, so a new size shows up in the table by itself.
void copy_sizes(benchmark::internal::Benchmark* b) {
    for (const std::size_t size : kCopySizes) {
        b->Arg(static_cast<std::int64_t>(size));
    }
}
BENCHMARK(BM_copy_memcpy)->Apply(copy_sizes);
BENCHMARK(BM_copy_memcpy_then_crc)->Apply(copy_sizes);
BENCHMARK(BM_copy_crc32_copy)->Apply(copy_sizes);
BENCHMARK(BM_copy_table)->Apply(copy_sizes);
#if defined(WEXO_CRC32_X86_KERNELS)
BENCHMARK(BM_copy_x86_clmul)->Apply(copy_sizes);
BENCHMARK(BM_copy_x86_vpclmul256)->Apply(copy_sizes);
BENCHMARK(BM_copy_x86_vpclmul)->Apply(copy_sizes);
#endif

// Prints the usual console output and keeps each run's bytes per second.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called by the library as results arrive, possibly many times, so rates accumulate over the
    // calls.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.skipped) {
                continue;
            }
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end()) {
                // Repetitions share one name and the last one wins. Their aggregates carry a
                // suffix, such as BM_zlib/4096_median, and so get entries of their own.
                rates_[run.benchmark_name()] = found->second.value;
            }
        }
    }
    // The median of the repetitions where there were several, else the one run.
    double rate(const std::string& name) const {
        auto found = rates_.find(name + "_median");
        if (found == rates_.end()) {
            found = rates_.find(name);
        }
        // Zero stands for "not measured"; the callers test for it to drop a row, avoid a division
        // or print a dash.
        return found == rates_.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> rates_;
};

// A rate in GB/s, or "-" for sizes a benchmark does not run and kernels this
// machine or target lacks.
std::string cell(double value, int width) {
    char text[32];
    // The exact comparison works because a missing rate is exactly 0.0 and stays so when divided
    // by 1e9 or by another rate.
    if (value == 0.0) {
        std::snprintf(text, sizeof text, "%*s", width, "-");
    } else {
        std::snprintf(text, sizeof text, "%*.2f", width, value);
    }
    return std::string(text);
}

void print_ratios(const RatioReporter& reporter) {
    std::printf("\nGB/s and ratios (measured side by side in this run)\n");
    // "hardware" is the dispatched path; clmul, vpcl256 and vpcl512 are the x86
    // kernels over 128-, 256- and 512-bit registers, each called directly.
    std::printf("%10s %8s %8s %8s %8s %8s %8s %8s | %9s %9s %10s\n", "size", "table", "hardware", "clmul", "vpcl256",
                "vpcl512", "zlib", "isa-l", "hw/isa-l", "hw/zlib", "table/zlib");
    for (std::size_t size = 1; size <= kMaxSize; size *= 4) {
        const std::string suffix = "/" + std::to_string(size);
        const double table = reporter.rate("BM_table" + suffix);
        const double hardware = reporter.rate("BM_hardware" + suffix);
        const double zlib = reporter.rate("BM_zlib" + suffix);
        const double isal = reporter.rate("BM_isal" + suffix);
        // zlib's rate decides whether the row exists: a filter that leaves BM_zlib out drops the
        // row even when other paths ran.
        if (zlib == 0.0) {
            continue;  // filtered out of this run
        }
        // Guards against a missing denominator, such as ISA-L filtered out, which gives 0.00
        // instead of infinity. With 30 and 15 GB/s it gives 2.00.
        const auto ratio = [](double a, double b) { return b == 0.0 ? 0.0 : a / b; };
        // The strings from cell are temporaries that live until the end of this full expression,
        // so their c_str pointers stay valid throughout the printf call.
        std::printf("%10zu %8.2f %8.2f %s %s %s %8.2f %8.2f | %9.2f %9.2f %10.2f\n", size, table / 1e9,
                    hardware / 1e9, cell(reporter.rate("BM_x86_clmul" + suffix) / 1e9, 8).c_str(),
                    cell(reporter.rate("BM_x86_vpclmul256" + suffix) / 1e9, 8).c_str(),
                    cell(reporter.rate("BM_x86_vpclmul" + suffix) / 1e9, 8).c_str(), zlib / 1e9, isal / 1e9,
                    ratio(hardware, isal), ratio(hardware, zlib), ratio(table, zlib));
    }
    std::printf("\nCopy and checksum, GB/s (crc32_copy is the dispatched kernel; memcpy is glibc's)\n");
    // "crc only" is the plain hardware CRC of the same size without a copy (the
    // CRC table above), the ceiling of any copy that checksums: where memcpy is
    // faster than it, no such copy can match memcpy.
    std::printf("%10s %8s %8s %8s %8s %8s %8s %8s %8s | %15s %15s %15s\n", "size", "memcpy", "+crc", "crc_copy",
                "clmul", "vpcl256", "vpcl512", "table", "crc only", "crc_copy/memcpy", "+crc/memcpy",
                "crc only/memcpy");
    for (const std::size_t size : kCopySizes) {
        const std::string suffix = "/" + std::to_string(size);
        const double memcpy_alone = reporter.rate("BM_copy_memcpy" + suffix);
        // Past this check memcpy_alone is nonzero, so the three ratios at the end of the row can
        // divide by it directly.
        if (memcpy_alone == 0.0) {
            continue;  // filtered out of this run
        }
        const double then_crc = reporter.rate("BM_copy_memcpy_then_crc" + suffix);
        const double fused = reporter.rate("BM_copy_crc32_copy" + suffix);
        // 4 KiB, 64 KiB, 1 MiB and 16 MiB are powers of 4 and so were also run by BM_hardware. 256
        // MiB lies beyond kMaxSize, so in that row this value and its ratio print as a dash.
        const double crc_only = reporter.rate("BM_hardware" + suffix);
        std::printf("%10zu %s %s %s %s %s %s %s %s | %s %s %s\n", size, cell(memcpy_alone / 1e9, 8).c_str(),
                    cell(then_crc / 1e9, 8).c_str(), cell(fused / 1e9, 8).c_str(),
                    cell(reporter.rate("BM_copy_x86_clmul" + suffix) / 1e9, 8).c_str(),
                    cell(reporter.rate("BM_copy_x86_vpclmul256" + suffix) / 1e9, 8).c_str(),
                    cell(reporter.rate("BM_copy_x86_vpclmul" + suffix) / 1e9, 8).c_str(),
                    cell(reporter.rate("BM_copy_table" + suffix) / 1e9, 8).c_str(), cell(crc_only / 1e9, 8).c_str(),
                    cell(fused / memcpy_alone, 15).c_str(), cell(then_crc / memcpy_alone, 15).c_str(),
                    cell(crc_only / memcpy_alone, 15).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so whatever remains for the next check is an
    // unknown argument.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    // Passing the reporter puts it in place of the default console one. The rates are complete
    // only when this returns, so print_ratios has to come after it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratios(reporter);
    return 0;
}
