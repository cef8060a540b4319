// The sample driver of the driver documentation, built with the one command the documentation
// gives and driven through the reader adapter, in-process and in the reader host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../testing/TempDir.h"
#include "cards/CardDrivers.h"
#include "cards/DriverLibrary.h"
#include "cards/YhReader.h"
#include "cards/host/HostBinding.h"
#include "support/Clock.h"
#include "support/ExeDir.h"

namespace varnelle::testing {
namespace {

TEST(SampleDriver, BuildsWithTheDocumentedCommandAndServesReaderB) {
    TempDir dir;
    // The command of docs/card-drivers.md, run from the source folder.
    const std::string command = "cd '" VARNELLE_SOURCE_DIR
                                "' && cc -shared -fPIC -fvisibility=hidden "
                                "-Wl,-rpath,'$ORIGIN' -I src/cards/driver -o '" +
                                dir.dir() + "libvarnelle-reader-b.so' examples/driver/sample_reader_b.c";
    // The single quotes around $ORIGIN in the command keep the shell from expanding it, so the
    // linker receives it literally. A failed cd also gives a nonzero status, as the compiler is
    // joined to it with &&.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The host goes beside the driver, in the directory that is set as the executable's own just
    // below.
    std::filesystem::copy_file(VARNELLE_READER_HOST, dir.path() / "varnelle-reader-host");
    SetExecutableDirectoryForTesting(dir.dir());
    SetClockForTesting([] { return LocalDateTime{2024, 3, 9, 14, 5, 7}; });
    EXPECT_FALSE(DriverRunsInProcess("libvarnelle-reader-b.so")) << "a vendor's driver runs in a host";

    struct Binding {
        const char* name;
        YhFactory factory;
    };
    // Both bindings must give the same results. The second still expects the first card number, so
    // the card written during the first round must not carry over into it.
    const Binding bindings[] = {
        {"in-process", MakeYhLibraryFactory()},
        {"reader host", host::MakeYhHostFactory(host::ReaderHostLauncher('b'))},
    };
    for (const Binding& b : bindings) {
        SCOPED_TRACE(b.name);
        TYhReader reader(b.factory);
        std::string msg, otherinfo, cardmes;
        ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
        EXPECT_EQ(msg,
                  "<ReadFiles>0|6217000010001234|SAMPLE</ReadFiles>"
                  "<ReadFileParameter>0|1000123456|100.00</ReadFileParameter>");
        // The second field of the parameter text 0|1000123456|100.00, while cardmes is that whole
        // text.
        EXPECT_EQ(otherinfo, "1000123456");
        EXPECT_EQ(cardmes, "0|1000123456|100.00");
        EXPECT_EQ(reader.WriteSqbCard("cardinfo=0|6217000099998888|NEW&"), 0);
        ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
        // 36 characters are the 11 of the opening tag, the 22 of the written card text and 3 of
        // the closing tag, so the comparison also proves that nothing follows NEW.
        EXPECT_EQ(msg.substr(0, 36), "<ReadFiles>0|6217000099998888|NEW</R");
        EXPECT_TRUE(reader.Shutdown(std::chrono::seconds(10)));
    }
    SetClockForTesting({});
    SetExecutableDirectoryForTesting({});
}

}  // namespace
}  // namespace varnelle::testing
