// The reader contract tests over COM: the real bindings, the test components registered in the
// prefix, and the components' scripts in this test program (TestComHost.cpp).
#include "../CardBackends.h"
#include "TestComHost.h"
#include "cards/ComBindings.h"
#include "support/CodePage.h"

namespace varnelle::testing {

namespace {

class ComBackend final : public CardBackend {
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

}  // namespace

BackendKind MakeComBackendKind() {
    return {"Com", [](const std::string&) -> std::unique_ptr<CardBackend> { return std::make_unique<ComBackend>(); }};
}

}  // namespace varnelle::testing
