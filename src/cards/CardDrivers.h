#pragma once
// The bindings the client uses for its two readers: on Linux the driver libraries
// libvarnelle-reader-a.so and libvarnelle-reader-b.so (beside the executable, else on the system
// library path); on Windows the registered COM components.
#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"

namespace varnelle {

// Each call of the factory creates one reader A instance; a missing or unusable driver throws
// CardError at that point.
ElecFactory MakeElecDriverFactory();

// Each call creates one reader B wrapper, which connects at its first operation; a missing or
// unusable driver makes that operation throw CardError, and the next one tries again.
YhFactory MakeYhDriverFactory();

}  // namespace varnelle
