// On Linux the readers' bindings are their driver libraries, in a reader host or in-process.
#include "cards/CardDrivers.h"
#include "cards/DriverLibrary.h"
#include "cards/host/HostBinding.h"
#include "support/Config.h"

namespace varnelle {

namespace {
constexpr const char* kLibraryA = "libvarnelle-reader-a.so";
constexpr const char* kLibraryB = "libvarnelle-reader-b.so";
}  // namespace

bool DriverRunsInProcess(const char* libraryName) {
    if (ReadConfigInteger(kReaderInProcKey, 0) == 1) return true;
    return ExportsSymbol(DriverLibrary::BesidePath(libraryName), "varnelle_simulator_driver");
}

// Decided at each creation, so a driver installed or replaced while the client runs is run the
// right way from its first use.
ElecFactory MakeElecDriverFactory() {
    ElecFactory inProcess = MakeElecLibraryFactory();
    ElecFactory hosted = host::MakeElecHostFactory(host::ReaderHostLauncher('a'));
    return [inProcess, hosted]() { return DriverRunsInProcess(kLibraryA) ? inProcess() : hosted(); };
}

YhFactory MakeYhDriverFactory() {
    YhFactory inProcess = MakeYhLibraryFactory();
    YhFactory hosted = host::MakeYhHostFactory(host::ReaderHostLauncher('b'));
    return [inProcess, hosted]() { return DriverRunsInProcess(kLibraryB) ? inProcess() : hosted(); };
}

}  // namespace varnelle
