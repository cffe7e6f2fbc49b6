#pragma once
// Randomness for the client's masking keys and handshake nonces: the
// kernel's generator (getrandom), read in blocks into a buffer per thread.
// Safe on any thread; throws std::system_error only when the kernel gives
// no random bytes at all.
#include <cstddef>

namespace kvo::world_host {

void ws_random_bytes(void* out, std::size_t n);

}  // namespace kvo::world_host
