// The COM bindings against the test components: what a host of the control and a client of the
// server must do, beyond the adapters' contract. Each runs on this thread's own apartment
// (32-bit builds) and in the reader host, as the client uses them (every build).
#include <windows.h>
// The protocol's SendMessage, not the window function's macro.
#undef SendMessage
#include <objbase.h>
#include <oleauto.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

#include "ComTestTexts.h"
#include "TestComHost.h"
#include "cards/CardWorker.h"
#include "cards/ComBindings.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"
#include "cards/host/HostBinding.h"
#include "support/CodePage.h"

using namespace varnelle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using varnelle::testing::ComCard;
using varnelle::testing::ComEventsOf;
using varnelle::testing::MessageOf;
using varnelle::testing::Outcome;
using varnelle::testing::SystemText;

namespace {

// Drives the reader A control and the reader B server through the bindings and compares what the
// components recorded with exact lists. A test first loads scripted outcomes into ComCard, then
// calls the wrapper made by Elec() or Yh(), and frees the wrapper before it checks entries about
// release. ComCard's journal holds creation, operations and destruction, while ComEventsOf's holds
// the COM set-up and tear-down around them. The number after "@" is the component instance, so a
// second object shows as "@2". Resetting both records before a test keeps scripts, refusals and
// numbering from leaking into the next.
class ComBinding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        for (char c : {'A', 'B'}) {
            ComCard(c).Reset();
            ComEventsOf(c).Reset();
        }
        // Fixes the code page, so that expected bytes such as BF A8 do not depend on the machine's
        // settings.
        SetLocalCodePageForTesting("GBK");
    }
    void TearDown() override {
        SetLocalCodePageForTesting("");
        // Balances the successful CoInitializeEx. The tests hold their wrappers in locals, which
        // are gone before this runs.
        CoUninitialize();
    }
};

// "InProcess": the bindings on this thread; "ReaderHost": the same bindings in the 32-bit host.
class ComBindings : public ComBinding, public ::testing::WithParamInterface<const char*> {
protected:
    // Only the most derived SetUp is called by the framework, so the base one, with its apartment
    // and resets, has to be called by hand.
    void SetUp() override {
        ComBinding::SetUp();
        if (Hosted()) varnelle::testing::StartComRelay();
    }
    // The parameter is a plain character pointer; comparing it as a std::string compares the text,
    // not the address.
    bool Hosted() const { return std::string(GetParam()) == "ReaderHost"; }
    // Returns the factory, not a control: in Elec()() the first call picks the route and the
    // second creates the wrapper.
    ElecFactory Elec() const {
        return Hosted() ? host::MakeElecHostFactory(varnelle::testing::TestHostLauncher('a')) : MakeElecComFactory();
    }
    YhFactory Yh() const {
        return Hosted() ? host::MakeYhHostFactory(varnelle::testing::TestHostLauncher('b')) : MakeYhComFactory();
    }
};

// ---- Reader A ----

TEST_P(ComBindings, ControlIsSetUpAtTheFirstCallOnceAndClosedWithoutSavingWhenFreed) {
    auto control = Elec()();
    EXPECT_THAT(ComEventsOf('A').Journal(), ElementsAre("QueryInterface(IOleObject)@1", "QueryInterface(IPersistStreamInit)@1"));
    // The repeated call must add a second OpenReader to the card journal but nothing to the set-up
    // journal.
    control->OpenReader(0);
    control->OpenReader(0);
    control.reset();
    // The list is exact, so an entry for a non-null client site would fail it too. InitNew comes
    // before the remaining interfaces are asked for, and Close comes before the site is cleared.
    EXPECT_THAT(ComEventsOf('A').Journal(),
                ElementsAre("QueryInterface(IOleObject)@1", "QueryInterface(IPersistStreamInit)@1", "InitNew@1",
                            "QueryInterface(IOleControl)@1", "QueryInterface(IDispatch)@1",
                            "QueryInterface(_DElecActiveX)@1", "Close(nosave)@1", "SetClientSite(null)@1"));
    EXPECT_THAT(ComCard('A').Journal(), ElementsAre("create", "OpenReader(0)@1", "OpenReader(0)@1", "destroy@1"));
}

// Each operation answers a text of its own, F1 to F7 and P1 to P3, so two swapped identifiers show
// both in the returned text and in the journal. The identifiers have gaps (ReadParamText2 is 11,
// ReadParamText3 is 13), so they cannot be computed from the index.
TEST_P(ComBindings, ControlOperationsReachTheirDispatchIdentifiers) {
    std::vector<std::string> expected{"create"};
    varnelle::testing::Script script;
    for (int i = 1; i <= 7; ++i) {
        script["ReadFileText" + std::to_string(i)] = {Outcome::Text("F" + std::to_string(i))};
        expected.push_back("ReadFileText" + std::to_string(i) + "@1");
    }
    for (int i = 1; i <= 3; ++i) {
        script["ReadParamText" + std::to_string(i)] = {Outcome::Text("P" + std::to_string(i))};
        expected.push_back("ReadParamText" + std::to_string(i) + "@1");
    }
    ComCard('A').Load(script);
    auto control = Elec()();
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(control->ReadFileText(i), "F" + std::to_string(i));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(control->ReadParamText(i), "P" + std::to_string(i));
    EXPECT_EQ(ComCard('A').Journal(), expected);
}

// The control answers OpenReader as VT_I4 and WriteCard as VT_I2. A code of -1 in VT_I2 is the
// bits 0xFFFF and must come back as -1, not 65535. The values stop at 32767 and -32768 because
// VT_I2 holds no more.
TEST_P(ComBindings, ControlCodesAreSignExtendedWhateverIntegerTypeTheControlAnswers) {
    for (int code : {0, -1, -2, 7, 32767, -32768}) {
        ComCard('A').Reset();
        ComCard('A').Load({{"OpenReader", {Outcome::Code(code)}}, {"WriteCard", {Outcome::Code(code)}}});
        auto control = Elec()();
        EXPECT_EQ(control->OpenReader(0), code);
        EXPECT_EQ(control->WriteCard({}, 0), code);
    }
}

// COM passes arguments last first, so numbered values expose a list that was not reversed. The
// eighth field is the GBK pair BF A8, and the journal shows it as UTF-8 E5 8D A1, which proves it
// was converted and not copied byte by byte.
TEST_P(ComBindings, ControlWriteGetsFourteenTextsInOrderThenTheInteger) {
    auto control = Elec()();
    std::array<std::string, 14> fields;
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = "v" + std::to_string(i + 1);
    fields[7] = "\xBF\xA8";  // 卡 in GBK
    control->WriteCard(fields, 0);
    EXPECT_THAT(ComCard('A').Journal(),
                ElementsAre("create", "WriteCard(v1,v2,v3,v4,v5,v6,v7,\xE5\x8D\xA1,v9,v10,v11,v12,v13,v14,0)@1"));
}

TEST_P(ComBindings, ControlTextsArriveInTheLocalCodePage) {
    // 读卡 and a character GBK lacks (U+00A5).
    ComCard('A').Load({{"ReadFileText1", {Outcome::Text("\xE8\xAF\xBB\xE5\x8D\xA1|\xC2\xA5")}}});
    auto control = Elec()();
    // Each Chinese character becomes two GBK bytes and the bar stays one. The character without a
    // GBK form turns into a single question mark, and the call still succeeds.
    EXPECT_EQ(control->ReadFileText(1), "\xB6\xC1\xBF\xA8|?");
}

#ifndef _WIN64
// Error texts in this process (ComHostTest has them through the host).
struct ErrorCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // UTF-8 text for the component's description, or "#" with eight hex digits for a status that
    // has no description.
    std::string scripted;
    std::string message;  // empty: the system's text for E_FAIL
};

class ComErrors : public ComBinding, public ::testing::WithParamInterface<ErrorCase> {};

// The control reports through EXCEPINFO. With "#80004005" it leaves the description null and puts
// E_FAIL in scode, so the binding has only the status to make a message from.
TEST_P(ComErrors, ControlErrorIsItsDescriptionElseTheSystemText) {
    ComCard('A').Load({{"ReadFileText3", {Outcome::Error(GetParam().scripted)}}});
    auto control = MakeElecComFactory()();
    const std::string expected = GetParam().message.empty() ? SystemText(E_FAIL) : GetParam().message;
    EXPECT_EQ(MessageOf([&] { control->ReadFileText(3); }), expected);
}

TEST_P(ComErrors, ServerErrorIsItsDescriptionElseTheSystemText) {
    ComCard('B').Load({{"ReadFilesText", {Outcome::Error(GetParam().scripted)}}});
    auto server = MakeYhComFactory()();
    const std::string expected = GetParam().message.empty() ? SystemText(E_FAIL) : GetParam().message;
    EXPECT_EQ(MessageOf([&] { server->ReadFilesText(); }), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComErrors,
    ::testing::Values(ErrorCase{"description", "card not present", "card not present"},
                      ErrorCase{"chinese_description", "\xE6\x97\xA0\xE5\x8D\xA1", "\xCE\xDE\xBF\xA8"},  // 无卡
                      ErrorCase{"bare_status", "#80004005", ""}),
    [](const auto& i) { return std::string(i.param.name); });
#endif

// Shows at which moment each refusal surfaces. IPersistStreamInit is asked for while the wrapper
// is being made, the others not before the first operation.
TEST_P(ComBindings, ControlLackingAnInterfaceFailsWhereTheHostNeedsIt) {
    struct Case {
        const char* refused;
        // True when the factory call itself throws, so that there is no wrapper to call.
        bool atCreation;
    };
    for (const Case c : {Case{"QueryInterface(IPersistStreamInit)", true}, Case{"QueryInterface(IOleControl)", false},
                         Case{"QueryInterface(IDispatch)", false}, Case{"QueryInterface(_DElecActiveX)", false},
                         Case{"InitNew", false}}) {
        SCOPED_TRACE(c.refused);
        // Restarts the instance numbers, so each case can expect "@1", and drops the "destroy"
        // entry left by the control of the case before.
        ComCard('A').Reset();
        ComEventsOf('A').Reset();
        // Has to follow the reset of the same record, which clears refusals as well as the
        // journal.
        ComEventsOf('A').Refuse(c.refused);
        if (c.atCreation) {
            EXPECT_EQ(MessageOf([&] { Elec()(); }), SystemText(E_NOINTERFACE));
            // The component already existed when the refusal came; the "destroy" entry shows that
            // the failed creation did not leak it.
            EXPECT_THAT(ComCard('A').Journal(), ElementsAre("create", "destroy@1"));
            continue;
        }
        auto control = Elec()();
        // Only the presence of an error is checked, since the refusals do not share one status:
        // InitNew fails with E_UNEXPECTED, a refused interface with E_NOINTERFACE.
        EXPECT_NE(MessageOf([&] { control->OpenReader(0); }), "(no error)");
        EXPECT_THAT(ComCard('A').Journal(), ElementsAre("create"));  // no operation reached it
    }
}

// For reader A the factory call reports the failure; reader B's factory succeeds and its first
// operation fails instead.
TEST_P(ComBindings, ControlThatCannotBeCreatedGivesTheSystemText) {
    ComCard('A').Load({{"create", {Outcome::Error("#80040154")}}});  // class not registered
    EXPECT_EQ(MessageOf([&] { Elec()(); }), SystemText(REGDB_E_CLASSNOTREG));
}

// ---- Reader B ----

TEST_P(ComBindings, ServerConnectsAtTheFirstCallWithAnEventSinkAndDetachesWhenFreed) {
    ComCard('B').Load({{"InitReader", {Outcome::Text("0|ok")}}});
    auto server = Yh()();
    EXPECT_THAT(ComCard('B').Journal(), IsEmpty());  // creating the wrapper does nothing
    EXPECT_EQ(server->InitReader("QZT"), "0|ok");
    server->CloseReader();
    // Freed before the journals are read, because the Unadvise and destroy entries are not there
    // until the wrapper lets go.
    server.reset();
    // The sink is attached before the server's own interface is asked for, so a failure at that
    // last step leaves a sink to detach.
    EXPECT_THAT(ComEventsOf('B').Journal(),
                ElementsAre("QueryInterface(IConnectionPointContainer)@1", "Advise@1",
                            "QueryInterface(MyCom_Interface)@1", "Unadvise@1"));
    EXPECT_THAT(ComCard('B').Journal(), ElementsAre("create", "InitReader(QZT)@1", "CloseReader@1", "destroy@1"));
}

// Checks conversion both ways: UTF-8 E5 8D A1 in the script returns as GBK BF A8, and the GBK
// argument of WriteCardInfo is journaled as UTF-8.
TEST_P(ComBindings, ServerSlotsCarryTheirTexts) {
    ComCard('B').Load({{"CloseReader", {Outcome::Text("closed")}},
                       {"ReadFilesText", {Outcome::Text("0|AB")}},
                       {"ReadParameterText", {Outcome::Text("0|\xE5\x8D\xA1")}},
                       {"WriteCardInfo", {Outcome::Text("0")}}});
    auto server = Yh()();
    EXPECT_EQ(server->CloseReader(), "closed");
    EXPECT_EQ(server->ReadFilesText(), "0|AB");
    EXPECT_EQ(server->ReadParameterText(), "0|\xBF\xA8");
    EXPECT_EQ(server->WriteCardInfo("\xBF\xA8|1"), "0");
    EXPECT_THAT(ComCard('B').Journal(), ElementsAre("create", "CloseReader@1", "ReadFilesText@1",
                                                    "ReadParameterText@1", "WriteCardInfo(\xE5\x8D\xA1|1)@1"));
}

// Events are optional: when the container is refused, neither Advise nor Unadvise may appear and
// the call still goes through.
TEST_P(ComBindings, ServerWithoutConnectionPointsIsAccepted) {
    ComEventsOf('B').Refuse("QueryInterface(IConnectionPointContainer)");
    auto server = Yh()();
    EXPECT_NO_THROW(server->CloseReader());
    EXPECT_THAT(ComEventsOf('B').Journal(),
                ElementsAre("QueryInterface(IConnectionPointContainer)@1", "QueryInterface(MyCom_Interface)@1"));
}

TEST_P(ComBindings, FailedConnectionIsTriedAgainAtTheNextCall) {
    ComEventsOf('B').Refuse("QueryInterface(MyCom_Interface)");
    auto server = Yh()();
    EXPECT_EQ(MessageOf([&] { server->CloseReader(); }), SystemText(E_NOINTERFACE));
    // Lifts the refusal. ComCard is left alone, so its journal keeps the first object and the next
    // one is numbered 2.
    ComEventsOf('B').Reset();
    EXPECT_NO_THROW(server->CloseReader());
    // The first object was released with its sink detached; the second one serves.
    EXPECT_THAT(ComCard('B').Journal(), ElementsAre("create", "destroy@1", "create", "CloseReader@2"));
}

TEST_P(ComBindings, ServerThatCannotBeCreatedFailsEachCallAndIsTriedAgain) {
    // Outcomes are used up one per attempt: the first creation fails and the second succeeds.
    ComCard('B').Load({{"create", {Outcome::Error("#80040154"), Outcome::Text("")}}});
    auto server = Yh()();
    EXPECT_EQ(MessageOf([&] { server->CloseReader(); }), SystemText(REGDB_E_CLASSNOTREG));
    EXPECT_NO_THROW(server->CloseReader());
}

#ifndef _WIN64
// The running object and a stale description belong to this process's apartment.
TEST_F(ComBinding, RunningServerIsUsedBeforeANewOne) {
    constexpr CLSID kServerClass = {0x714B5802, 0x67B8, 0x4DB3, {0x89, 0x40, 0xD9, 0x11, 0x19, 0xCF, 0x6D, 0x54}};
    IUnknown* running = nullptr;
    // This object accounts for the single "create" in the journal; a second entry would mean the
    // wrapper had started a server of its own.
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(kServerClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                           reinterpret_cast<void**>(&running))));
    DWORD cookie = 0;
    // A strong registration holds its own reference, so the object stays alive until it is
    // revoked.
    ASSERT_TRUE(SUCCEEDED(RegisterActiveObject(running, kServerClass, ACTIVEOBJECT_STRONG, &cookie)));
    {
        auto server = MakeYhComFactory()();
        server->CloseReader();
    }
    RevokeActiveObject(cookie, nullptr);
    // Drops the last reference, which writes "destroy@1"; it must come before the journal is
    // compared.
    running->Release();
    EXPECT_THAT(ComCard('B').Journal(), ElementsAre("create", "CloseReader@1", "destroy@1"));
}

TEST_F(ComBinding, ServerErrorDescriptionLeftByAnEarlierCallIsNotTaken) {
    ComCard('B').Load({{"CloseReader", {Outcome::Error("first"), Outcome::Error("#80004005")}}});
    auto server = MakeYhComFactory()();
    EXPECT_EQ(MessageOf([&] { server->CloseReader(); }), "first");
    // A stale description on the thread, as a careless component could leave one.
    ICreateErrorInfo* create = nullptr;
    ASSERT_TRUE(SUCCEEDED(CreateErrorInfo(&create)));
    create->SetDescription(const_cast<LPOLESTR>(L"stale"));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    // Error info belongs to the thread, so this reaches the next call only because the in-process
    // server is called on this very thread. SetErrorInfo takes its own reference, which is why
    // both pointers are released below.
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    EXPECT_EQ(MessageOf([&] { server->CloseReader(); }), SystemText(E_FAIL));
}
#endif

// ---- The reader's worker thread ----

TEST_P(ComBindings, EachComponentSeesOneThreadWhateverThreadsTheCommandsComeFrom) {
    ComCard('B').Load({{"InitReader", {Outcome::Text("0|")}}});
    {
        // The readers live in an inner scope, so the thread their components are released on is
        // recorded before the sets are examined.
        TElecReader elec(Elec());
        TYhReader yh(Yh());
        std::vector<std::thread> connections;
        for (int t = 0; t < 4; ++t) {
            // The texts are local to each thread while the two readers are shared. Release is
            // mixed in, so that tear-down competes with commands from the other threads.
            connections.emplace_back([&] {
                std::string msg, otherinfo, cardmes;
                elec.ReadCyCard(msg, otherinfo);
                yh.ReadSqbCard(msg, otherinfo, cardmes);
                elec.Release();
            });
        }
        // The threads hold references to both readers and must end before the scope destroys them.
        for (auto& c : connections) c.join();
    }
    for (char c : {'A', 'B'}) {
        SCOPED_TRACE(c);
        const auto threads = ComEventsOf(c).Threads();
        EXPECT_EQ(threads.size(), 1u);
        // The one thread must be the reader's own, not the one running this test.
        EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);
    }
    EXPECT_FALSE(ComCard('A').Overlapped());
}

// A window on the worker thread whose messages only a pumping wait delivers.
std::atomic<bool> delivered{false};
// Only notes that WM_APP arrived; default handling still follows for each message.
LRESULT CALLBACK Deliver(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_APP) delivered = true;
    return DefWindowProcA(window, message, w, l);
}

TEST(ComWorker, ApartmentServesWindowMessagesWhileWaitingForWork) {
    delivered = false;
    WNDCLASSA type{};
    type.lpfnWndProc = Deliver;
    type.hInstance = GetModuleHandleA(nullptr);
    type.lpszClassName = "VarnelleWorkerProbe";
    RegisterClassA(&type);

    TCardWorker worker(MakeComWorkerHooks());
    HWND window = nullptr;
    // Starts as a failure, so the S_FALSE check cannot pass unless the worker really ran the
    // lambda.
    HRESULT apartment = E_FAIL;
    ASSERT_TRUE(worker.Run([&] {
        // Already initialised as single-threaded by the hook: asking again answers S_FALSE.
        apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // S_FALSE counts as success and must be balanced too, or the thread's apartment would stay
        // initialised once too often.
        if (SUCCEEDED(apartment)) CoUninitialize();
        // A window receives its messages on the thread that creates it, so it has to be made
        // inside Run.
        window = CreateWindowExA(0, type.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
    }));
    EXPECT_EQ(apartment, S_FALSE);
    ASSERT_NE(window, nullptr);
    // Posted while the worker has nothing to do; only a wait that also dispatches messages can
    // deliver it.
    PostMessageA(window, WM_APP, 0, 0);
    // Bounds the polling, so a worker that does not pump fails the test after five seconds instead
    // of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!delivered && std::chrono::steady_clock::now() < deadline) Sleep(5);
    EXPECT_TRUE(delivered);
    // DestroyWindow works only on the thread that created the window, so it is handed to Shutdown
    // and not called here.
    worker.Shutdown(std::chrono::seconds(5), [&] { DestroyWindow(window); });
}

#ifdef _WIN64
// A 64-bit process cannot load a 32-bit in-process component, which leaves the host as the only
// route.
INSTANTIATE_TEST_SUITE_P(Via, ComBindings, ::testing::Values("ReaderHost"), [](const auto& i) { return std::string(i.param); });
#else
INSTANTIATE_TEST_SUITE_P(Via, ComBindings, ::testing::Values("InProcess", "ReaderHost"),
                         [](const auto& i) { return std::string(i.param); });
#endif

}  // namespace
