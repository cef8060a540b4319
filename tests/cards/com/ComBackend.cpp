// The reader contract tests over COM: the real bindings, the test components registered in the
// prefix, and the components' scripts in this test program (TestComHost.cpp).
#include <windows.h>

#include "../CardBackends.h"
#include "TestComHost.h"
#include "cards/CardDrivers.h"
#include "cards/ComBindings.h"
#include "cards/host/HostBinding.h"
#include "support/CodePage.h"

namespace varnelle::testing {

namespace {

class ComBackend : public CardBackend {
public:
    ComBackend() {
        for (char c : {'A', 'B'}) {
            ComCard(c).Reset();
            ComEventsOf(c).Reset();
        }
    }
    ScriptedCard& CardA() override { return ComCard('A'); }
    ScriptedCard& CardB() override { return ComCard('B'); }
    ElecFactory Elec() override { return MakeElecComFactory(); }
    YhFactory Yh() override { return MakeYhComFactory(); }
    // The components hold texts as UTF-16; their scripts and journals in UTF-8.
    std::string Native(const std::string& local) override { return LocalToUtf8(local); }
};

// The client's binding on Windows: each reader's component in a 32-bit reader host process
// (varnelle-reader-host.exe beside this program), its script reached through the relay.
class ComHostBackend final : public ComBackend {
public:
    ComHostBackend() { StartComRelay(); }
    ElecFactory Elec() override { return host::MakeElecHostFactory(TestHostLauncher('a')); }
    YhFactory Yh() override { return host::MakeYhHostFactory(TestHostLauncher('b')); }
    bool EndsWithItsProcess() const override { return true; }
};

}  // namespace

BackendKind MakeComBackendKind() {
    return {"Com", [](const std::string&) -> std::unique_ptr<CardBackend> { return std::make_unique<ComBackend>(); }};
}

BackendKind MakeComHostBackendKind() {
    return {"ComHost",
            [](const std::string&) -> std::unique_ptr<CardBackend> { return std::make_unique<ComHostBackend>(); }};
}

}  // namespace varnelle::testing
