// Reader A's adapter, run against every binding of CardBackends.
#include "cards/ElecReader.h"

#include <gtest/gtest.h>

#include "ReaderFixture.h"

namespace varnelle::testing {
namespace {

// The journal entry of an open on instance n; the adapter always passes 0 as the argument.
std::string Open(int n) { return "OpenReader(0)@" + std::to_string(n); }

// The journal entries of one read on instance n, file texts before parameter texts. Smaller counts
// describe a read cut short: Texts(1, 3, 0) ends with ReadFileText3@1, because the failing call is
// recorded as well.
std::vector<std::string> Texts(int n, int files, int params) {
    std::vector<std::string> calls;
    for (int i = 1; i <= files; ++i) calls.push_back("ReadFileText" + std::to_string(i) + "@" + std::to_string(n));
    for (int i = 1; i <= params; ++i) calls.push_back("ReadParamText" + std::to_string(i) + "@" + std::to_string(n));
    return calls;
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Gives each of the ten texts a letter of its own, so a swapped or repeated read changes the
// reply. OpenReader is left out and therefore returns 0.
Script Letters() {
    Script s;
    const char* files[] = {"A", "B", "C", "D", "E", "F", "G"};
    for (int i = 0; i < 7; ++i) s["ReadFileText" + std::to_string(i + 1)] = {Outcome::Text(files[i])};
    s["ReadParamText1"] = {Outcome::Text("P")};
    s["ReadParamText2"] = {Outcome::Text("Q")};
    s["ReadParamText3"] = {Outcome::Text("R")};
    return s;
}

// Works on a copy, so calls can be nested to change several operations. A list shorter than the
// number of calls repeats its last outcome: a single Code(-1) for OpenReader makes both attempts
// fail.
Script With(Script s, const std::string& op, std::vector<Outcome> outcomes) {
    s[op] = std::move(outcomes);
    return s;
}

const std::string kLetters = "<ReadFiles>A|B|C|D|E|F|G</ReadFiles><ReadFileParameter>P|Q|R</ReadFileParameter>";

struct ReadCase {
    std::string name;
    Script script;
    int code;
    std::string msg;  // UTF-8; compared in the local code page
    std::string otherinfo;
    std::vector<std::string> journal;
    std::vector<std::string> log;
};

using ElecReaderTest = ReaderFixture;

TEST_P(ElecReaderTest, ReadComposesTheRepliesFromTheControl) {
    // The rows also fix what an interrupted read leaves behind. An error among the file texts
    // gives "0|"; once all seven are read, msg holds the ReadFiles part, and the second part is
    // added only after all three parameter texts. otherinfo takes the first parameter text as soon
    // as it arrives, so it is still "P" when the second one fails. Only an open result of -1 leads
    // to a new instance, and only once per read.
    const std::vector<ReadCase> cases = {
        {"ten texts", Letters(), 0, kLetters, "P", Join({{"create", Open(1)}, Texts(1, 7, 3)}), {"读卡"}},
        {"ten empty texts", {}, 0, "<ReadFiles>||||||</ReadFiles><ReadFileParameter>||</ReadFileParameter>", "",
         Join({{"create", Open(1)}, Texts(1, 7, 3)}), {"读卡"}},
        {"texts pass unchanged",
         With(With(Letters(), "ReadFileText1", {Outcome::Text("a|<b>&\"")}), "ReadParamText1", {Outcome::Text("1|2")}),
         0, "<ReadFiles>a|<b>&\"|B|C|D|E|F|G</ReadFiles><ReadFileParameter>1|2|Q|R</ReadFileParameter>", "1|2",
         Join({{"create", Open(1)}, Texts(1, 7, 3)}), {"读卡"}},
        {"open fails with 5", With(Letters(), "OpenReader", {Outcome::Code(5)}), -1, "读卡失败:5", "",
         {"create", Open(1)}, {"读卡"}},
        {"open fails with -2", With(Letters(), "OpenReader", {Outcome::Code(-2)}), -1, "读卡失败:-2", "",
         {"create", Open(1)}, {"读卡"}},
        {"-1 then 0 reads from a fresh instance",
         With(Letters(), "OpenReader", {Outcome::Code(-1), Outcome::Code(0)}), 0, kLetters, "P",
         Join({{"create", Open(1), "destroy@1", "create", Open(2)}, Texts(2, 7, 3)}), {"读卡"}},
        {"-1 twice is a failure code", With(Letters(), "OpenReader", {Outcome::Code(-1)}), -1, "读卡失败:-1", "",
         {"create", Open(1), "destroy@1", "create", Open(2)}, {"读卡"}},
        {"re-creation fails",
         With(With(Letters(), "OpenReader", {Outcome::Code(-1)}), "create", {Outcome{}, Outcome::Error("gone")}),
         -1, "", "", {"create", Open(1), "destroy@1", "create"}, {"读卡", "  - gone"}},
        {"creation fails", With(Letters(), "create", {Outcome::Error("Class not registered")}), -1, "", "",
         {"create"}, {"读卡", "  - Class not registered"}},
        {"open raises", With(Letters(), "OpenReader", {Outcome::Error("no reader")}), -1, "", "",
         {"create", Open(1)}, {"读卡", "  - no reader"}},
        {"error in the third file text", With(Letters(), "ReadFileText3", {Outcome::Error("card removed")}), -1,
         "0|", "", Join({{"create", Open(1)}, Texts(1, 3, 0)}), {"读卡", "  - card removed"}},
        {"error in the first parameter text", With(Letters(), "ReadParamText1", {Outcome::Error("x")}), -1,
         "<ReadFiles>A|B|C|D|E|F|G</ReadFiles>", "", Join({{"create", Open(1)}, Texts(1, 7, 1)}), {"读卡", "  - x"}},
        {"error in the second parameter text", With(Letters(), "ReadParamText2", {Outcome::Error("y")}), -1,
         "<ReadFiles>A|B|C|D|E|F|G</ReadFiles>", "P", Join({{"create", Open(1)}, Texts(1, 7, 2)}), {"读卡", "  - y"}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's log, since the whole list of lines is compared below.
        std::filesystem::remove_all(dir_.path() / "Log");
        // The previous row's reader is already destroyed here, so its release cannot slip into the
        // new journal. The reset also restarts the numbering, which is why every row begins with
        // instance 1.
        backend_->CardA().Reset();
        backend_->CardA().Load(c.script);
        TElecReader reader(backend_->Elec());
        // The starting values show that both outputs are overwritten even when the read fails
        // before any text arrives.
        std::string msg = "stale", otherinfo = "stale";
        EXPECT_EQ(reader.ReadCyCard(msg, otherinfo), c.code);
        EXPECT_EQ(msg, L(c.msg));
        EXPECT_EQ(otherinfo, c.otherinfo);
        // Compared while the reader still exists, so the expected journals do not end with a
        // destroy of the current instance.
        EXPECT_EQ(backend_->CardA().Journal(), c.journal);
        std::vector<std::string> log;
        for (const auto& line : c.log) log.push_back(L(line));
        EXPECT_EQ(LogLines(), log);
    }
}

struct WriteCase {
    std::string name;
    std::string request;
    Outcome outcome;
    int code;
    std::string args;  // what WriteCard receives: fourteen texts and the integer
    std::string errorLine;
};

TEST_P(ElecReaderTest, WritePassesTheFourteenParametersInOrder) {
    // The parameters are given in reverse, so the order in args can only come from their names:
    // ef1, ef2, ef31, ef32, ef41, ef42, ef5, certPwd, limitPwd, extPwd, key1 to key4. The blanks
    // around ef1's value are trimmed, and callback and td are not passed on. A parameter absent
    // from the request arrives as an empty text.
    const std::string all =
        "key4=k4&key3=k3&key2=k2&key1=k1&extPwd=x&limitPwd=l&certPwd=c&ef5=5&ef42=42&ef41=41&ef32=32&ef31=31&"
        "ef2=2&ef1= 1 &callback=cb&td=cyicw&";
    const std::vector<WriteCase> cases = {
        {"no parameters", "td=cyicw&", Outcome::Code(0), 0, ",,,,,,,,,,,,,,0", ""},
        {"every parameter", all, Outcome::Code(0), 0, "1,2,31,32,41,42,5,c,l,x,k1,k2,k3,k4,0", ""},
        {"result 7", "ef1=a&", Outcome::Code(7), 7, "a,,,,,,,,,,,,,,0", ""},
        {"negative result keeps its sign", "", Outcome::Code(-2), -2, ",,,,,,,,,,,,,,0", ""},
        {"smallest result", "", Outcome::Code(-32768), -32768, ",,,,,,,,,,,,,,0", ""},
        {"write raises", "", Outcome::Error("write refused"), -1, ",,,,,,,,,,,,,,0", "  - write refused"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() / "Log");
        backend_->CardA().Reset();
        backend_->CardA().Load({{"WriteCard", {c.outcome}}});
        TElecReader reader(backend_->Elec());
        std::string msg, otherinfo;
        // A write needs the instance that a read creates, so a failed read would make the checks
        // below meaningless.
        ASSERT_EQ(reader.ReadCyCard(msg, otherinfo), 0);
        EXPECT_EQ(reader.WriteCyCard(c.request), c.code);
        EXPECT_EQ(backend_->CardA().Journal().back(), "WriteCard(" + c.args + ")@1");
        std::vector<std::string> log = {L("读卡"), L("写卡")};
        // Only a raised error adds a line. A non-zero result such as 7 is returned to the caller
        // without one.
        if (!c.errorLine.empty()) log.push_back(c.errorLine);
        EXPECT_EQ(LogLines(), log);
    }
}

// Steps: r (read, expecting 0 unless scripted otherwise), w (write), f (fcy), s (Shutdown).
struct LifeCase {
    std::string name;
    Script script;
    std::string steps;
    std::vector<int> codes;  // of each r and w, in order
    std::vector<std::string> journal;
};

TEST_P(ElecReaderTest, InstanceLivesFromTheFirstReadToReleaseOrShutdown) {
    // In "wrwr" the first write finds no instance and fails. The read creates instance 1, gets -1,
    // destroys it and fails to create another, so the second write fails too. The last read
    // creates instance 2 and succeeds: a failed creation uses up no number. In "rw" after two
    // results of -1 the read fails, yet instance 2 stays and takes the write.
    const std::vector<LifeCase> cases = {
        {"write before any read creates nothing", {}, "w", {-1}, {}},
        {"second read reuses and reopens", {}, "rr", {0, 0},
         Join({{"create", Open(1)}, Texts(1, 7, 3), {Open(1)}, Texts(1, 7, 3)})},
        {"release frees; a write that follows fails", {}, "rfw", {0, -1},
         Join({{"create", Open(1)}, Texts(1, 7, 3), {"destroy@1"}})},
        {"release without an instance does nothing", {}, "f", {}, {}},
        {"read after release creates again", {}, "rfr", {0, 0},
         Join({{"create", Open(1)}, Texts(1, 7, 3), {"destroy@1", "create", Open(2)}, Texts(2, 7, 3)})},
        {"after -1 twice the new instance stays", {{"OpenReader", {Outcome::Code(-1), Outcome::Code(-1), Outcome::Code(0)}}},
         "rw", {-1, 0}, {"create", Open(1), "destroy@1", "create", Open(2), "WriteCard(,,,,,,,,,,,,,,0)@2"}},
        {"failed re-creation leaves none; the next read creates",
         {{"OpenReader", {Outcome::Code(-1), Outcome::Code(0)}}, {"create", {Outcome{}, Outcome::Error("e"), Outcome{}}}},
         "wrwr", {-1, -1, -1, 0}, Join({{"create", Open(1), "destroy@1", "create", "create", Open(2)}, Texts(2, 7, 3)})},
        {"shutdown frees and refuses what follows", {}, "rsrwf", {0, -1, -1},
         Join({{"create", Open(1)}, Texts(1, 7, 3), {"destroy@1"}})},
    };
    for (const LifeCase& c : cases) {
        SCOPED_TRACE(c.name);
        backend_->CardA().Reset();
        backend_->CardA().Load(c.script);
        TElecReader reader(backend_->Elec());
        std::vector<int> codes;
        for (char step : c.steps) {
            std::string msg, otherinfo;
            if (step == 'r') codes.push_back(reader.ReadCyCard(msg, otherinfo));
            if (step == 'w') codes.push_back(reader.WriteCyCard(""));
            if (step == 'f') reader.Release();
            if (step == 's') {
                // Ten seconds is the bound for the shutdown; true means that it finished within
                // it.
                EXPECT_TRUE(reader.Shutdown(std::chrono::seconds(10)));
            }
        }
        // Release and Shutdown add no code, so "rfw" yields two codes for three steps.
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(backend_->CardA().Journal(), c.journal);
    }
}

// A command that is refused still logs its own name first and the reason on an indented line after
// it, both without an instance and after Shutdown.
TEST_P(ElecReaderTest, RefusedAndFailedCommandsLogTheirLines) {
    TElecReader reader(backend_->Elec());
    EXPECT_EQ(reader.WriteCyCard(""), -1);
    reader.Shutdown(std::chrono::seconds(10));
    std::string msg, otherinfo;
    EXPECT_EQ(reader.ReadCyCard(msg, otherinfo), -1);
    EXPECT_EQ(msg, "");
    const std::vector<std::string> lines = LogLines();
    // Stops the test here when the count is wrong, since the lines below are read by index.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], L("写卡"));
    // Only the prefix is fixed for this reason, not its wording. The prefix has four characters,
    // so a length above 4 means that some text follows.
    EXPECT_EQ(lines[1].rfind("  - ", 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), 4u);
    EXPECT_EQ(lines[2], L("读卡"));
    EXPECT_EQ(lines[3], "  - reader A is closed");
}

TEST_P(ElecReaderTest, LocalCodePageReachesTheLogAndTheReply) {
    // The expected bytes below are GBK, so the test must not depend on the code page of the
    // machine it runs on.
    SetLocalCodePageForTesting("GBK");
    const std::string zhang = "\xD5\xC5\xC8\xFD";  // 张三 in GBK
    auto& card = backend_->CardA();
    // Native puts the scripted text into the form this binding's component uses, while the reply
    // is expected in the local code page for every binding.
    card.Load({{"ReadFileText1", {Outcome::Text(backend_->Native(zhang))}},
               {"ReadParamText3", {Outcome::Error(backend_->Native("\xBF\xA8"))}}});  // 卡
    TElecReader reader(backend_->Elec());
    std::string msg, otherinfo;
    EXPECT_EQ(reader.ReadCyCard(msg, otherinfo), -1);
    // The error comes at the last of the ten texts, so the file part is complete and the parameter
    // part is left out.
    EXPECT_EQ(msg, "<ReadFiles>" + zhang + "||||||</ReadFiles>");
    // Changes the script under a living instance. The next read opens the reader again and gets 3,
    // which fails the read but, unlike -1, keeps the instance.
    card.Load({{"OpenReader", {Outcome::Code(3)}}});
    EXPECT_EQ(reader.ReadCyCard(msg, otherinfo), -1);
    EXPECT_EQ(msg, "\xB6\xC1\xBF\xA8\xCA\xA7\xB0\xDC:3");  // 读卡失败:3
    EXPECT_EQ(reader.WriteCyCard("ef2=" + zhang + "&"), 0);
    // ef2 is the second of the fourteen fields: one comma stands before it and thirteen after. The
    // "@1" confirms that the instance survived both failed reads.
    EXPECT_EQ(card.Journal().back(), "WriteCard(," + backend_->Native(zhang) + ",,,,,,,,,,,,,0)@1");
    // Three commands give four lines, since the open result 3 appears only in the reply and not in
    // the log.
    const std::vector<std::string> expected = {"\xB6\xC1\xBF\xA8", "  - \xBF\xA8", "\xB6\xC1\xBF\xA8",
                                               "\xD0\xB4\xBF\xA8"};  // 读卡, 卡, 读卡, 写卡
    EXPECT_EQ(LogLines(), expected);
}

// Runs each test above once per backend, so a new entry in AllBackends is covered without changes
// here.
INSTANTIATE_TEST_SUITE_P(Bindings, ElecReaderTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace varnelle::testing
