// On Windows the readers' bindings are their registered COM components.
#include "cards/CardDrivers.h"
#include "cards/ComBindings.h"
#include "cards/ComSupport.h"

namespace varnelle {

ElecFactory MakeElecDriverFactory() { return MakeElecComFactory(); }
YhFactory MakeYhDriverFactory() { return MakeYhComFactory(); }
WorkerHooks MakeComWorkerHooks() { return com::ApartmentHooks(); }

}  // namespace varnelle
