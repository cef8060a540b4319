#pragma once
// The bindings the client uses for its two readers: on Linux the driver libraries
// libvarnelle-reader-a.so and libvarnelle-reader-b.so (beside the executable, else on the system
// library path); on Windows the registered COM components.
//
// On Linux a vendor's driver runs in a reader host process (varnelle-reader-host beside the
// executable), so that a crash in it fails the call instead of ending the client; the simulators
// shipped with the client (they export varnelle_simulator_driver) run in the client's own process,
// and READERINPROC=1 in cliconfig.ini [GlbSet] runs every driver there.
#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"

namespace varnelle {

// Each call of the factory creates one reader A instance; a missing or unusable driver throws
// CardError at that point.
ElecFactory MakeElecDriverFactory();

// Each call creates one reader B wrapper, which connects at its first operation; a missing or
// unusable driver makes that operation throw CardError, and the next one tries again.
YhFactory MakeYhDriverFactory();

// The setting that runs every driver in the client's own process.
inline constexpr const char* kReaderInProcKey = "READERINPROC";

// Whether a reader's driver library (its file name) is loaded in the client's process: the setting
// says so, or the file beside the executable is one of the client's simulators.
bool DriverRunsInProcess(const char* libraryName);

}  // namespace varnelle
