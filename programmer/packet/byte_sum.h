// The packet checksum: the 32-bit wrapping sum of bytes. The packet check sums
// every byte of a packet, so the sum runs on vector instructions: SSE2 (every
// x86-64 processor has it) or AVX2 where the processor offers it, chosen once
// at run time. The plain loop is the reference the others are tested against.
#pragma once

#include <cstdint>
#include <span>

namespace qvr::packet {

/// Wrapping 32-bit byte sum, continuing from `sum`, on the best kernel.
std::uint32_t add_bytes(std::uint32_t sum, std::span<const std::uint8_t> bytes);

/// The kernels, for tests and benchmarks. add_bytes_avx2 may only be called
/// when avx2_available().
std::uint32_t add_bytes_scalar(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint32_t add_bytes_sse2(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint32_t add_bytes_avx2(std::uint32_t sum, std::span<const std::uint8_t> bytes);
bool avx2_available();

} // namespace qvr::packet
