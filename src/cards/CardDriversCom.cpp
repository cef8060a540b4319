// On Windows the readers' bindings are their registered COM components, each loaded by a 32-bit
// reader host (varnelle-reader-host.exe beside the executable), whatever the client's bitness.
#include "cards/CardDrivers.h"
#include "cards/ComBindings.h"
#include "cards/ComSupport.h"
#include "cards/host/HostBinding.h"

namespace varnelle {

ElecFactory MakeElecDriverFactory() { return host::MakeElecHostFactory(host::ReaderHostLauncher('a')); }
YhFactory MakeYhDriverFactory() { return host::MakeYhHostFactory(host::ReaderHostLauncher('b')); }
WorkerHooks MakeComWorkerHooks() { return com::ApartmentHooks(); }

}  // namespace varnelle
