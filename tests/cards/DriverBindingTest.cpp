// The driver-library binding's own cases: where the library is found, and libraries it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "../testing/TempDir.h"
#include "CardBackends.h"
#include "cards/CardDrivers.h"
#include "cards/DriverLibrary.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"
#include "support/Clock.h"
#include "support/ExeDir.h"

namespace varnelle::testing {
namespace {

class DriverBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The drivers, cliconfig.ini and the Log folder are all looked up from this directory, so
        // each test works only on files of its own.
        SetExecutableDirectoryForTesting(dir_.dir());
        // The fixed time determines both the log's file name, 20240309.log, and the time stamp
        // that one test matches in the text.
        SetClockForTesting([] { return LocalDateTime{2024, 3, 9, 14, 5, 7}; });
    }
    void TearDown() override {
        // Both replacements apply to the whole process, so they are withdrawn here, before dir_
        // and its files go away.
        SetClockForTesting({});
        SetExecutableDirectoryForTesting({});
    }
    std::string Log() const { return ReadFile(dir_.path() / "Log" / "20240309.log"); }

    TempDir dir_;
};

TEST_F(DriverBindingTest, MissingLibraryFailsTheCommandAndIsLookedForAgain) {
    // Building the readers succeeds without any driver present; the library is first needed by a
    // command, which then returns -1.
    TElecReader elec(MakeElecLibraryFactory());
    TYhReader yh(MakeYhLibraryFactory());
    std::string msg, otherinfo, cardmes;
    EXPECT_EQ(elec.ReadCyCard(msg, otherinfo), -1);
    EXPECT_EQ(yh.ReadSqbCard(msg, otherinfo, cardmes), -1);
    const std::string log = Log();
    // The match stops at the opening bracket because the loader's own wording follows it.
    EXPECT_NE(log.find("  - reader A: driver libvarnelle-reader-a.so is not available: neither beside the executable (" +
                       dir_.dir() + "libvarnelle-reader-a.so) nor on the library path ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CoInitialize\r\n2024-03-09 14:05:07:   - reader B: driver libvarnelle-reader-b.so is not available"),
              std::string::npos)
        << log;

    // Installed while the client runs: the next read finds it.
    InstallTestDrivers(dir_.dir());
    // Entry 1 is the driver-library backend. It must be made before the reads below, because its
    // constructor resets the cards whose journals are checked afterwards.
    auto backend = AllBackends().at(1).make(dir_.dir());
    // Reader B needs a scripted reply that begins with 0 to succeed, while reader A's unscripted
    // OpenReader already returns 0.
    backend->CardB().Load({{"InitReader", {Outcome::Text("0|")}}});
    EXPECT_EQ(elec.ReadCyCard(msg, otherinfo), 0);
    EXPECT_EQ(yh.ReadSqbCard(msg, otherinfo, cardmes), 0);
    // The same reader objects are used as before the installation, so an earlier failure to load
    // is not remembered.
    EXPECT_EQ(backend->CardA().Journal().front(), "create");
    EXPECT_EQ(backend->CardB().Journal().front(), "create");
    // The backend is declared after the readers and therefore destroyed before them. Shutting down
    // first frees the instances while the backend still holds its libraries.
    elec.Shutdown(std::chrono::seconds(10));
    yh.Shutdown(std::chrono::seconds(10));
}

TEST_F(DriverBindingTest, WrongInterfaceVersionIsRefused) {
    auto backend = AllBackends().at(1).make(dir_.dir());
    // One version above and one below the required 1, so the comparison has to be for equality and
    // not for a minimum.
    backend->CardA().abiVersion = 2;
    backend->CardB().abiVersion = 0;
    {
        // The block destroys the readers before the journals are read, so even a stray release
        // would be noticed.
        TElecReader elec(MakeElecLibraryFactory());
        TYhReader yh(MakeYhLibraryFactory());
        std::string msg, otherinfo, cardmes;
        EXPECT_EQ(elec.ReadCyCard(msg, otherinfo), -1);
        EXPECT_EQ(yh.ReadSqbCard(msg, otherinfo, cardmes), -1);
    }
    // An empty journal shows that the version is checked before any instance is created.
    EXPECT_TRUE(backend->CardA().Journal().empty());
    EXPECT_TRUE(backend->CardB().Journal().empty());
    const std::string log = Log();
    EXPECT_NE(log.find("  - reader A: driver " + dir_.dir() +
                       "libvarnelle-reader-a.so implements interface version 2, this client needs 1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("implements interface version 0, this client needs 1"), std::string::npos) << log;
}

TEST_F(DriverBindingTest, DriverBesideTheExecutableComesFirst) {
    // A library of the same name that is not a driver, beside the executable, is the one loaded.
    WriteFile(dir_.path() / "libvarnelle-reader-a.so", "not a library");
    TElecReader elec(MakeElecLibraryFactory());
    std::string msg, otherinfo;
    EXPECT_EQ(elec.ReadCyCard(msg, otherinfo), -1);
    const std::string log = Log();
    // This wording differs from the "neither beside the executable" message: the file was found
    // and refused, and the search did not go on to the library path.
    EXPECT_NE(log.find("  - reader A: driver " + dir_.dir() + "libvarnelle-reader-a.so is not available (" +
                       dir_.dir() + "libvarnelle-reader-a.so"),
              std::string::npos)
        << log;
}

// Which drivers the client loads in its own process: its simulators, or every one when the setting
// says so; any other file runs in a reader host.
TEST_F(DriverBindingTest, OnlyTheSimulatorsOrTheSettingLoadADriverInProcess) {
    struct Row {
        const char* driver;   // what lies beside the executable as libvarnelle-reader-a.so
        const char* setting;  // the GlbSet line, if any
        bool inProcess;
    };
    // The setting can only widen the choice: READERINPROC=1 brings in a vendor driver, but 0 does
    // not push the simulator out. A missing or unreadable driver counts as not in process.
    const Row rows[] = {
        {"simulator", "", true},         {"vendor", "", false},
        {"vendor", "READERINPROC=1", true}, {"vendor", "READERINPROC=0", false},
        {"none", "", false},             {"not a library", "", false},
        {"simulator", "READERINPROC=0", true},
    };
    const std::filesystem::path file = dir_.path() / "libvarnelle-reader-a.so";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.driver) + " " + row.setting);
        // copy_file fails when its target exists, and the "none" row relies on the file being
        // absent.
        std::filesystem::remove(file);
        const std::string name = row.driver;
        if (name == "simulator") {
            // Simulator and vendor driver are copied to the same path, so the answer has to come
            // from the file itself and not from its name.
            std::filesystem::copy_file(std::string(VARNELLE_SIM_DRIVER_DIR) + "libvarnelle-reader-a.so", file);
        } else if (name == "vendor") {
            std::filesystem::copy_file(std::string(VARNELLE_TEST_DRIVER_DIR) + "libvarnelle-reader-a.so", file);
        } else if (name == "not a library") {
            // The literal is split because the E would otherwise be read as another digit of the
            // hex escape. The result has the magic bytes of an ELF file with no valid header
            // behind them.
            WriteFile(file, "\x7f" "ELF but nothing more");
        }
        // Written anew for each row, so no setting carries over. The function has to read it at
        // every call, since rows with the same driver expect different answers.
        WriteFile(dir_.path() / "cliconfig.ini", std::string("[GlbSet]\r\n") + row.setting + "\r\n");
        EXPECT_EQ(DriverRunsInProcess("libvarnelle-reader-a.so"), row.inProcess);
    }
}

}  // namespace
}  // namespace varnelle::testing
