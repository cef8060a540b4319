#pragma once
// Windows: the two readers' registered COM components behind the bindings' interfaces.
#include "cards/CardWorker.h"
#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"

namespace varnelle {

// Reader A's ActiveX control, one instance per call of the factory (in-process or local server).
ElecFactory MakeElecComFactory();

// Reader B's COM server; a wrapper connects at its first operation (the running object, else a
// new one) and tries again at the next one when that fails.
YhFactory MakeYhComFactory();

// Worker hooks for a reader's thread: a single-threaded apartment that creates, calls and frees
// the component, dispatching window messages while it waits, so the component sees one thread.
// Each reader's worker needs its own.
WorkerHooks MakeComWorkerHooks();

}  // namespace varnelle
