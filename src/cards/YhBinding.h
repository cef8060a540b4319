#pragma once
// Reader B's server as the adapter sees it: the five operations of MyCom_Interface.
// Creating the wrapper does nothing; the first operation call connects it, and a failed
// connection is tried again at the next call. Texts are in the local code page.
// Every operation throws CardError (ElecBinding.h) when the call or the connection fails.
#include <functional>
#include <memory>
#include <string>

#include "cards/ElecBinding.h"

namespace varnelle {

class IYhCardReader {
public:
    virtual ~IYhCardReader() = default;  // freeing: detaches the sink, releases the interface
    virtual std::string InitReader(const std::string& arg) = 0;      // slot 7
    virtual std::string CloseReader() = 0;                           // slot 8
    virtual std::string ReadFilesText() = 0;                         // slot 9
    virtual std::string ReadParameterText() = 0;                     // slot 10
    virtual std::string WriteCardInfo(const std::string& info) = 0;  // slot 11
};

// Creates the wrapper; no component activity.
using YhFactory = std::function<std::unique_ptr<IYhCardReader>()>;

}  // namespace varnelle
