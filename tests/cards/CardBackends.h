#pragma once
// The bindings the reader contract tests run against. Each backend gives a scripted card per
// reader and a factory of the binding under test; a COM binding under Wine is one more entry.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ScriptedCard.h"
#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"

namespace varnelle::testing {

class CardBackend {
public:
    virtual ~CardBackend() = default;
    virtual ScriptedCard& CardA() = 0;
    virtual ScriptedCard& CardB() = 0;
    virtual ElecFactory Elec() = 0;
    virtual YhFactory Yh() = 0;
    // A local-code-page text as the component sees it (how scripts and journals hold it).
    virtual std::string Native(const std::string& local) = 0;
    // True when the component runs in a process of its own, which a shutdown whose bound runs out
    // under a call ends (the call fails and the instance goes with the process).
    virtual bool EndsWithItsProcess() const { return false; }
};

struct BackendKind {
    std::string name;
    // dir: the executable's directory of the test, where a driver library is placed.
    std::function<std::unique_ptr<CardBackend>(const std::string& dir)> make;
};

std::vector<BackendKind> AllBackends();

inline void PrintTo(const BackendKind& kind, std::ostream* os) { *os << kind.name; }

// The fake bindings alone (for tests of the adapter's own behaviour).
std::unique_ptr<CardBackend> MakeFakeBackend();

#ifdef _WIN32
// The COM bindings over the test components (tests/cards/com), in place of the driver libraries:
// in this process (32-bit builds only), and in the reader host as the client uses them.
BackendKind MakeComBackendKind();
BackendKind MakeComHostBackendKind();
#endif

// Places the test driver libraries (both readers) in dir under the drivers' names.
void InstallTestDrivers(const std::string& dir);

}  // namespace varnelle::testing
