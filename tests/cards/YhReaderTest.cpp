// Reader B's adapter, run against every binding of CardBackends.
#include "cards/YhReader.h"

#include <gtest/gtest.h>

#include "ReaderFixture.h"

namespace varnelle::testing {
namespace {

// The calls of a first read in their fixed order. First and the write test's offset both depend on
// that order and on the length of five.
const std::vector<std::string> kFullRead = {"create", "CloseReader@1", "InitReader(QZT)@1", "ReadFilesText@1",
                                            "ReadParameterText@1"};

// The calls up to and including the step that fails: First(3) ends with InitReader, First(4) with
// ReadFilesText. n must not exceed five.
std::vector<std::string> First(size_t n) { return {kFullRead.begin(), kFullRead.begin() + static_cast<long>(n)}; }

// Script of a reader B whose three text-returning steps answer as given; CloseReader is left
// unscripted and does not fail.
Script Card(const std::string& init, const std::string& files, const std::string& params) {
    return {{"InitReader", {Outcome::Text(init)}},
            {"ReadFilesText", {Outcome::Text(files)}},
            {"ReadParameterText", {Outcome::Text(params)}}};
}

// Takes the script by value, so the caller's stays as it was. Several outcomes answer successive
// calls of op in turn, which lets a case fail the second call only.
Script With(Script s, const std::string& op, std::vector<Outcome> outcomes) {
    s[op] = std::move(outcomes);
    return s;
}

struct ReadCase {
    std::string name;
    Script script;
    int code;
    std::string msg;  // UTF-8; compared in the local code page
    std::string otherinfo;
    std::string cardmes;
    std::vector<std::string> journal;
    std::string errorLine;  // after "sqb读卡" and "CoInitialize"
};

using YhReaderTest = ReaderFixture;

// Covers how the three status texts are judged, how far the component is driven before a failure
// stops the read, and what is left in the output strings.
TEST_P(YhReaderTest, ReadTestsTheStatusTextsAndComposesTheReplies) {
    const Script good = Card("0|", "0|AB", "0|123|456");
    const std::string files = "<ReadFiles>0|AB</ReadFiles>";
    // The init status needs "0|" anywhere, so "-10|" passes; the other two texts fail on "-1|"
    // anywhere, so "0|x-1|" fails. otherinfo is cut from the composed message, not from the
    // parameters: it starts after "<ReadFileParameter>0|" and runs to the next bar. For "0|123"
    // there is none, so it becomes "123</ReadFileParameter>", and for "1|123" the start is not
    // found and it is empty. If the parameters raise, msg keeps the files part already composed.
    const std::vector<ReadCase> cases = {
        {"complete read", good, 0, files + "<ReadFileParameter>0|123|456</ReadFileParameter>", "123", "0|123|456",
         kFullRead, ""},
        {"0| anywhere in the init status", With(good, "InitReader", {Outcome::Text("-10|")}), 0,
         files + "<ReadFileParameter>0|123|456</ReadFileParameter>", "123", "0|123|456", kFullRead, ""},
        {"init without 0|", With(good, "InitReader", {Outcome::Text("1|busy")}), -1, "初始化失败:1|busy", "", "",
         First(3), ""},
        {"empty init status", With(good, "InitReader", {Outcome::Text("")}), -1, "初始化失败:", "", "", First(3), ""},
        {"files with -1|", With(good, "ReadFilesText", {Outcome::Text("-1|no card")}), -1, "读卡失败:-1|no card", "",
         "", First(4), ""},
        {"-1| anywhere in the files", With(good, "ReadFilesText", {Outcome::Text("0|x-1|")}), -1, "读卡失败:0|x-1|",
         "", "", First(4), ""},
        {"no | after the value", With(good, "ReadParameterText", {Outcome::Text("0|123")}), 0,
         files + "<ReadFileParameter>0|123</ReadFileParameter>", "123</ReadFileParameter>", "0|123", kFullRead, ""},
        {"empty value", With(good, "ReadParameterText", {Outcome::Text("0||5")}), 0,
         files + "<ReadFileParameter>0||5</ReadFileParameter>", "", "0||5", kFullRead, ""},
        {"parameters not starting 0|", With(good, "ReadParameterText", {Outcome::Text("1|123")}), 0,
         files + "<ReadFileParameter>1|123</ReadFileParameter>", "", "1|123", kFullRead, ""},
        {"parameters with -1|", With(good, "ReadParameterText", {Outcome::Text("0|-1|")}), -1, "读卡失败:0|-1|", "",
         "", kFullRead, ""},
        {"connecting fails", With(good, "create", {Outcome::Error("Class not registered")}), -1, "", "", "",
         {"create"}, "  - Class not registered"},
        {"close raises", With(good, "CloseReader", {Outcome::Error("c")}), -1, "", "", "", First(2), "  - c"},
        {"init raises", With(good, "InitReader", {Outcome::Error("i")}), -1, "", "", "", First(3), "  - i"},
        {"files raise", With(good, "ReadFilesText", {Outcome::Error("f")}), -1, "", "", "", First(4), "  - f"},
        {"parameters raise", With(good, "ReadParameterText", {Outcome::Error("p")}), -1, files, "", "", kFullRead,
         "  - p"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder leaves the log with this case's lines only, so it can be compared as
        // a whole.
        std::filesystem::remove_all(dir_.path() / "Log");
        backend_->CardB().Reset();
        backend_->CardB().Load(c.script);
        // A new reader per case has no wrapper yet, which is why "create" and "CoInitialize" are
        // expected every time.
        TYhReader reader(backend_->Yh());
        // Old text in msg and otherinfo shows that a failed read clears them too, as many cases
        // expect both empty.
        std::string msg = "stale", otherinfo = "stale", cardmes;
        EXPECT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), c.code);
        EXPECT_EQ(msg, L(c.msg));
        EXPECT_EQ(otherinfo, c.otherinfo);
        EXPECT_EQ(cardmes, c.cardmes);
        EXPECT_EQ(backend_->CardB().Journal(), c.journal);
        // An error line is expected only where a call raised. A bad status text is told through
        // msg and leaves no line of its own.
        std::vector<std::string> log = {L("sqb读卡"), "CoInitialize"};
        if (!c.errorLine.empty()) log.push_back(c.errorLine);
        EXPECT_EQ(LogLines(), log);
    }
}

struct WriteCase {
    std::string name;
    std::string request;
    Script script;
    int code;
    std::vector<std::string> journal;  // after the read
    std::string errorLine;
};

TEST_P(YhReaderTest, WriteSucceedsOnlyOnExactlyZeroAndThenClosesTheReader) {
    // Scripts the write alone; the read before it has its own script.
    const auto status = [](const std::string& s) { return Script{{"WriteCardInfo", {Outcome::Text(s)}}}; };
    // The value is trimmed at its ends but keeps inner spaces: "  a b " is written as "a b". A
    // missing cardinfo still writes, with an entry that shows no argument. In the last case the
    // read's own CloseReader uses up the first outcome, so the error meets the close after the
    // write and turns a successful write into -1.
    const std::vector<WriteCase> cases = {
        {"0", "cardinfo=abc&", status("0"), 0, {"WriteCardInfo(abc)@1", "CloseReader@1"}, ""},
        {"00", "cardinfo=abc&", status("00"), -1, {"WriteCardInfo(abc)@1", "CloseReader@1"}, ""},
        {"0|", "cardinfo=abc&", status("0|"), -1, {"WriteCardInfo(abc)@1", "CloseReader@1"}, ""},
        {"0 and a space", "cardinfo=abc&", status("0 "), -1, {"WriteCardInfo(abc)@1", "CloseReader@1"}, ""},
        {"cardinfo trimmed", "td=sqbicw&cardinfo=  a b &x=1&", status("0"), 0,
         {"WriteCardInfo(a b)@1", "CloseReader@1"}, ""},
        {"no cardinfo", "td=sqbicw&", status("0"), 0, {"WriteCardInfo@1", "CloseReader@1"}, ""},
        {"write raises: no close", "cardinfo=abc&", {{"WriteCardInfo", {Outcome::Error("w")}}}, -1,
         {"WriteCardInfo(abc)@1"}, "  - w"},
        {"close raises after success",
         "cardinfo=abc&",
         {{"WriteCardInfo", {Outcome::Text("0")}}, {"CloseReader", {Outcome::Text(""), Outcome::Error("c")}}}, -1,
         {"WriteCardInfo(abc)@1", "CloseReader@1"}, "  - c"},
    };
    Script read = Card("0|", "0|AB", "0|1|2");
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() / "Log");
        backend_->CardB().Reset();
        backend_->CardB().Load(read);
        // Loaded over the read's script, which keeps the steps this one does not name.
        backend_->CardB().Load(c.script);
        TYhReader reader(backend_->Yh());
        std::string msg, otherinfo, cardmes;
        // A write works only through the wrapper made by a read, so a failed read would make the
        // checks below meaningless.
        ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
        EXPECT_EQ(reader.WriteSqbCard(c.request), c.code);
        const auto journal = backend_->CardB().Journal();
        // Skips the five calls of the read, so only those of the write are compared.
        EXPECT_EQ(std::vector<std::string>(journal.begin() + static_cast<long>(kFullRead.size()), journal.end()),
                  c.journal);
        std::vector<std::string> log = {L("sqb读卡"), "CoInitialize", L("写卡")};
        if (!c.errorLine.empty()) log.push_back(c.errorLine);
        EXPECT_EQ(LogLines(), log);
    }
}

// Steps: r (read), w (write), c (fsqb), s (Shutdown).
struct LifeCase {
    std::string name;
    Script script;
    std::string steps;
    std::vector<int> codes;  // of each r and w
    std::vector<std::string> journal;
    std::vector<std::string> log;
};

// Runs short sequences of commands on one reader and checks when the wrapper is created, kept and
// freed.
TEST_P(YhReaderTest, WrapperLivesFromTheFirstReadToShutdown) {
    const Script good = Card("0|", "0|AB", "0|1|2");
    // The first list comes by value and is extended in place, so kFullRead itself is not changed.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In "rcr" the second read has no "create", so the wrapper outlived fsqb. In "rr" the first
    // create raises and the empty outcome lets the second succeed; its calls still carry @1 and
    // "CoInitialize" is not logged again. In "rsrwc" the read and the write after Shutdown each
    // give -1 and a log line, while the final fsqb passes without either.
    const std::vector<LifeCase> cases = {
        {"write before any read creates nothing", good, "w", {-1}, {}, {"写卡", "  - "}},
        {"fsqb before any read does nothing", good, "c", {}, {}, {}},
        {"fsqb after a read closes and keeps the wrapper", good, "rcr", {0, 0},
         join(join(kFullRead, {"CloseReader@1"}),
              {"CloseReader@1", "InitReader(QZT)@1", "ReadFilesText@1", "ReadParameterText@1"}),
         {"sqb读卡", "CoInitialize", "sqb读卡"}},
        {"a failed connection is tried again by the next read", With(good, "create", {Outcome::Error("e"), Outcome{}}),
         "rr", {-1, 0}, join({"create"}, kFullRead), {"sqb读卡", "CoInitialize", "  - e", "sqb读卡"}},
        {"shutdown frees and refuses what follows", good, "rsrwc", {0, -1, -1}, join(kFullRead, {"destroy@1"}),
         {"sqb读卡", "CoInitialize", "sqb读卡", "  - reader B is closed", "写卡", "  - reader B is closed"}},
    };
    for (const LifeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() / "Log");
        backend_->CardB().Reset();
        backend_->CardB().Load(c.script);
        TYhReader reader(backend_->Yh());
        std::vector<int> codes;
        for (char step : c.steps) {
            std::string msg, otherinfo, cardmes;
            if (step == 'r') codes.push_back(reader.ReadSqbCard(msg, otherinfo, cardmes));
            if (step == 'w') codes.push_back(reader.WriteSqbCard("cardinfo=x&"));
            if (step == 'c') reader.CloseReader();
            if (step == 's') {
                EXPECT_TRUE(reader.Shutdown(std::chrono::seconds(10)));
            }
        }
        EXPECT_EQ(codes, c.codes);
        // Compared while the reader is still alive, so a "destroy@1" here can only come from
        // Shutdown.
        EXPECT_EQ(backend_->CardB().Journal(), c.journal);
        std::vector<std::string> lines = LogLines();
        // Fatal, since the loop below uses one index for both lists.
        ASSERT_EQ(lines.size(), c.log.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            // A line given as "  - " only fixes the prefix: the message is the binding's own.
            if (c.log[i] == "  - ") {
                EXPECT_EQ(lines[i].rfind("  - ", 0), 0u);
                EXPECT_GT(lines[i].size(), 4u);
            } else {
                EXPECT_EQ(lines[i], L(c.log[i]));
            }
        }
    }
}

TEST_P(YhReaderTest, FsqbPassesAnErrorOfCloseReaderOn) {
    // The read closes the reader once itself and takes the first, harmless outcome; the error is
    // left for the call under test.
    backend_->CardB().Load({{"InitReader", {Outcome::Text("0|")}},
                            {"CloseReader", {Outcome::Text(""), Outcome::Error("stuck")}}});
    TYhReader reader(backend_->Yh());
    std::string msg, otherinfo, cardmes;
    ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
    // Caught by hand so that the message can be checked as well as the type. During a read or a
    // write the same error would become -1 and a log line; here the caller has to deal with it.
    try {
        reader.CloseReader();
        ADD_FAILURE() << "CloseReader did not raise";
    } catch (const CardError& e) {
        EXPECT_STREQ(e.what(), "stuck");
    }
}

TEST_P(YhReaderTest, LocalCodePageReachesTheDriverAndTheReply) {
    SetLocalCodePageForTesting("GBK");
    const std::string li = "\xC0\xEE\xCB\xC4";  // 李四 in GBK
    // The component gets its texts in its own form, while msg and otherinfo are expected in GBK,
    // so the conversion is tested on the way out and, by the write below, on the way in.
    backend_->CardB().Load({{"InitReader", {Outcome::Text("0|")}},
                            {"ReadFilesText", {Outcome::Text(backend_->Native("0|" + li))}},
                            {"ReadParameterText", {Outcome::Text(backend_->Native("0|" + li + "|9"))}},
                            {"WriteCardInfo", {Outcome::Text("0")}}});
    TYhReader reader(backend_->Yh());
    std::string msg, otherinfo, cardmes;
    ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
    EXPECT_EQ(msg, "<ReadFiles>0|" + li + "</ReadFiles><ReadFileParameter>0|" + li + "|9</ReadFileParameter>");
    EXPECT_EQ(otherinfo, li);
    EXPECT_EQ(reader.WriteSqbCard("cardinfo=" + li + "&"), 0);
    // Index 5 is the first entry after the five calls of the read.
    EXPECT_EQ(backend_->CardB().Journal().at(5), "WriteCardInfo(" + backend_->Native(li) + ")@1");
    // GBK bytes written out, so that this check does not depend on the conversion helper used by
    // the other tests.
    const std::vector<std::string> log = {"sqb\xB6\xC1\xBF\xA8", "CoInitialize", "\xD0\xB4\xBF\xA8"};
    EXPECT_EQ(LogLines(), log);
}

INSTANTIATE_TEST_SUITE_P(Bindings, YhReaderTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace varnelle::testing
