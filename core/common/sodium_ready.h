// libsodium's one initialisation for the whole process. Every module calls sodium_ready()
// before its first use of libsodium instead of calling sodium_init itself.
//
// Threads: any; the first call initialises (others wait for it), later calls only read.
#pragma once

namespace kavro {

// True once libsodium is initialised and usable; false when it could not start (no random
// source), which stays so for the life of the process.
[[nodiscard]] bool sodium_ready();

}  // namespace kavro
