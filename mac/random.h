#ifndef RCBC_MAC_RANDOM_H_
#define RCBC_MAC_RANDOM_H_

#include <cstdint>
#include <span>

namespace rcbc {

// FillRandom fills |out| from the kernel's random source (getrandom(2),
// waiting until it is seeded) and tells whether it could.
bool FillRandom(std::span<std::uint8_t> out);

}  // namespace rcbc

#endif  // RCBC_MAC_RANDOM_H_
