#pragma once
// The client's side of a reader host: a binding like the others (IElecActiveX, IYhCardReader)
// whose every operation is one request to a host process that runs the real binding.
//
// A host starts at an instance's first need (reader A: its creation; reader B: its first
// operation) and ends with the instance. If it ends during a call (a crash, abort, exit, a kill),
// that call throws CardError "reader A: the reader host ended (signal 11) during ReadFileText2" and
// the next call starts a new host (reader A's instance is created again there). A host that ends
// while it is being started is started once more, at most, before the call fails.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"
#include "cards/host/HostProtocol.h"

namespace varnelle::host {

// A started host process.
class IHostProcess {
public:
    // Ends the host: its stream is closed, it gets a short bound to free the instance and exit,
    // then it is ended.
    virtual ~IHostProcess() = default;
    virtual IByteStream& Stream() = 0;
    // Ends the host at once; safe from another thread while a call waits on the stream.
    virtual void Kill() = 0;
    // Once its stream has failed: how the host ended ("signal 11", "exit code 3"). A host that has
    // not ended soon after is ended.
    virtual std::string Ended() = 0;
};

// Starts a host for one reader; throws CardError when it cannot be started.
using HostLauncher = std::function<std::unique_ptr<IHostProcess>()>;

ElecFactory MakeElecHostFactory(HostLauncher launch);
YhFactory MakeYhHostFactory(HostLauncher launch);

// The program file, started with args; its standard input and output are one end of a socket pair
// (Linux) or two anonymous pipes (Windows). readerName names the reader in the error thrown when it
// cannot be started.
std::unique_ptr<IHostProcess> StartHostProcess(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& readerName);

// varnelle-reader-host beside the executable, serving reader "a" or "b" with the drivers found
// from the executable's folder (Linux) or the registered COM components (Windows, a 32-bit host).
HostLauncher ReaderHostLauncher(char reader);

}  // namespace varnelle::host
