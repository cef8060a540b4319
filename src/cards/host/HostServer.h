#pragma once
// The reader host's side: serves one reader's binding over a stream, one request at a time, on the
// calling thread (so every call on the driver or component is made from that one thread).
#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"
#include "cards/host/HostProtocol.h"

namespace varnelle::host {

// Until the stream ends: the instance is created by kCreate and freed when the stream ends (or by
// the next kCreate). Returns 0 at the end of the stream, 1 after a malformed request.
int ServeElec(IByteStream& stream, const ElecFactory& factory);

// The wrapper is created at once (no component activity) and freed when the stream ends.
int ServeYh(IByteStream& stream, const YhFactory& factory);

}  // namespace varnelle::host
