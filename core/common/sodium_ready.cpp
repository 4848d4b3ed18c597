#include "core/common/sodium_ready.h"

#include <sodium.h>

namespace kavro {

bool sodium_ready() {
  // sodium_init answers 1 when an earlier call already initialised the library.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace kavro
