// The test components in a reader host process, as the client on Windows uses them (a 32-bit
// host, whether this program is 32- or 64-bit): the components' own error texts cross the
// process, and a component that crashes or exits its host fails that call alone.
#include <windows.h>
// The protocol's SendMessage, not the window function's macro.
#undef SendMessage

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>

#include "../ReaderFixture.h"
#include "ComTestTexts.h"
#include "TestComHook.h"
#include "TestComHost.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"
#include "cards/host/HostBinding.h"

namespace varnelle::testing {

namespace {

class ComHost : public ReaderFixture {};

// Reader A's description comes from EXCEPINFO of DISP_E_EXCEPTION, reader B's from IErrorInfo,
// both read in the host and carried as its local code page's bytes.
TEST_P(ComHost, ComponentsErrorTextsCrossTheProcess) {
    struct Case {
        const char* scripted;
        std::string message;
    } cases[] = {
        {"card not present", "card not present"},
        {"\xE6\x97\xA0\xE5\x8D\xA1", "\xCE\xDE\xBF\xA8"},  // 无卡, arriving in GBK
        {"#80004005", SystemText(E_FAIL)},              // a bare status: the system's text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scripted);
        backend_->CardA().Load({{"ReadFileText3", {Outcome::Error(c.scripted)}}});
        backend_->CardB().Load({{"ReadFilesText", {Outcome::Error(c.scripted)}}});
        auto control = backend_->Elec()();
        EXPECT_EQ(MessageOf([&] { control->ReadFileText(3); }), c.message);
        auto server = backend_->Yh()();
        EXPECT_EQ(MessageOf([&] { server->ReadFilesText(); }), c.message);
    }
}

TEST_P(ComHost, ComponentThatEndsItsHostFailsThatCallAndTheNextCommandGetsAFreshHost) {
    struct Case {
        const char* failure;
        const char* ended;
    } cases[] = {
        {kTestComCrash, "exit code 0xC0000005"},
        {kTestComExit, "exit code 3"},
    };
    SetLocalCodePageForTesting("GBK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        backend_->CardA().Reset();
        backend_->CardB().Reset();
        backend_->CardA().Load({{"ReadFileText2", {Outcome::Error(c.failure), Outcome::Text("b")}}});
        backend_->CardB().Load({{"InitReader", {Outcome::Text("0|")}},
                                {"ReadFilesText", {Outcome::Error(c.failure), Outcome::Text("")}}});
        TElecReader elec(backend_->Elec());
        TYhReader yh(backend_->Yh());
        std::string msg, otherinfo, cardmes;
        EXPECT_EQ(elec.ReadCyCard(msg, otherinfo), -1);
        EXPECT_EQ(yh.ReadSqbCard(msg, otherinfo, cardmes), -1);
        const std::vector<std::string> lines = LogLines();
        EXPECT_THAT(lines, ::testing::Contains("  - reader A: the reader host ended (" + std::string(c.ended) +
                                               ") during ReadFileText2"));
        EXPECT_THAT(lines, ::testing::Contains("  - reader B: the reader host ended (" + std::string(c.ended) +
                                               ") during ReadFilesText"));
        EXPECT_EQ(elec.ReadCyCard(msg, otherinfo), 0);
        EXPECT_EQ(msg, "<ReadFiles>|b|||||</ReadFiles><ReadFileParameter>||</ReadFileParameter>");
        EXPECT_EQ(yh.ReadSqbCard(msg, otherinfo, cardmes), 0);
        // Reader A's instance was created again in the new host.
        const auto journal = backend_->CardA().Journal();
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "create"), 2);
        elec.Shutdown(std::chrono::seconds(10));
        yh.Shutdown(std::chrono::seconds(10));
        std::filesystem::remove_all(dir_.path() / "Log");
    }
}

TEST_P(ComHost, WhatAComponentPrintsNeverReachesTheStream) {
    backend_->CardB().Load({{"ReadFilesText", {Outcome::Error(kTestComPrint), Outcome::Text("0|files")}}});
    auto server = backend_->Yh()();
    EXPECT_EQ(server->ReadFilesText(), "");
    EXPECT_EQ(server->ReadFilesText(), "0|files");
}

// A stand-in client: the host itself, started without a client to watch, reading a pipe that
// stays open; the host under test is told this process is its client.
TEST(ReaderHostProcess, EndsWithItsClientEvenWhileItsStreamStaysOpen) {
    const std::string program = ProgramDirectory() + "varnelle-reader-host.exe";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read;
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string commandLine = "\"" + program + "\" b x";
    PROCESS_INFORMATION client{};
    ASSERT_TRUE(CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &client));
    CloseHandle(read);
    CloseHandle(client.hThread);

    auto host = host::StartHostProcess(program, {"b", ProgramDirectory(), std::to_string(client.dwProcessId)},
                                       "reader B");
    host::Message reply;
    ASSERT_TRUE(host::SendMessage(host->Stream(), host::Message(host::Op::kHello)));
    ASSERT_EQ(host::ReceiveMessage(host->Stream(), reply), host::ReceiveStatus::kOk);

    TerminateProcess(client.hProcess, 9);
    auto ended = std::async(std::launch::async, [&] { return host::ReceiveMessage(host->Stream(), reply); });
    const bool endedInTime = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!endedInTime) host->Kill();
    EXPECT_TRUE(endedInTime) << "the host outlived its client";
    EXPECT_EQ(ended.get(), host::ReceiveStatus::kEnded);
    EXPECT_EQ(host->Ended(), "exit code 1");
    CloseHandle(write);
    CloseHandle(client.hProcess);
}

// The host inherits its own pipes and standard error, nothing else of the client's: an
// inheritable pipe of this process still reads as broken once this process closes its write end.
TEST(ReaderHostProcess, InheritsNoOtherHandleOfTheClient) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    const std::string dir = ProgramDirectory();
    auto host = host::StartHostProcess(dir + "varnelle-reader-host.exe",
                                       {"b", dir, std::to_string(GetCurrentProcessId())}, "reader B");
    host::Message reply;
    ASSERT_TRUE(host::SendMessage(host->Stream(), host::Message(host::Op::kHello)));
    ASSERT_EQ(host::ReceiveMessage(host->Stream(), reply), host::ReceiveStatus::kOk);
    CloseHandle(write);
    DWORD available = 0;
    EXPECT_FALSE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the host holds the pipe's write end";
    CloseHandle(read);
}

INSTANTIATE_TEST_SUITE_P(Binding, ComHost, ::testing::Values(MakeComHostBackendKind()), BackendName);

}  // namespace

}  // namespace varnelle::testing
