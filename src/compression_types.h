// The compression type codes, as stored in a container's footer and published
// to Python. Kept apart from the container layout so that the Python surface can
// name them without seeing the layout.
#pragma once

#include <cstdint>

namespace wexo {

inline constexpr std::uint32_t COMP_NONE = 0;
inline constexpr std::uint32_t COMP_LZ4 = 1;
inline constexpr std::uint32_t COMP_LZ4_HC = 2;

}  // namespace wexo
