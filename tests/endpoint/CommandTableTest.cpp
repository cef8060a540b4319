/*
 * Checks the command table and RunCommand against a mocked host. A text of "name=value&" pairs
 * goes in; calls on the two readers, the printer, the user number store and the link opener come
 * out, together with the four reply fields. The fixture holds the code page at GBK, and its Run
 * helper looks up "td" and hands the whole text to the command. Tests that need an exception or a
 * strict host call RunCommand themselves. Expectations have to be set before the run that meets
 * them.
 */
#include "endpoint/CommandTable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "MockCommandHost.h"
#include "support/ParamLookup.h"
#include "support/CodePage.h"

namespace varnelle {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgReferee;
using ::testing::StrictMock;
using ::testing::Throw;
using testing::MockCommandHost;

class CommandTableTest : public ::testing::Test {
protected:
    // Byte literals in these tests, such as \xD6\xD0, are GBK, so the code page is set here
    // instead of being taken from the machine.
    void SetUp() override { SetLocalCodePageForTesting("GBK"); }
    void TearDown() override { SetLocalCodePageForTesting(""); }

    // Runs the command named in the text the way the request road does.
    ReplyValues Run(const std::string& requestText, bool expectRan = true) {
        // A fresh reply for each run, so no field checked afterwards can be left over from an
        // earlier command.
        ReplyValues reply;
        // The return value tells whether the name matched a row. EXPECT is used because ASSERT
        // cannot stand in a function that returns a value.
        EXPECT_EQ(RunCommand(GetParamValue(requestText, "td"), requestText, reply, host),
                  expectRan)
            << requestText;
        return reply;
    }

    NiceMock<MockCommandHost> host;
};

TEST_F(CommandTableTest, HoldsTheNineNamesInMatchingOrder) {
    std::vector<std::string_view> names;
    // The vector holds views, not copies, so the characters of the names must outlive this loop.
    for (const CommandRow& row : CommandTable()) names.push_back(row.name);
    // ElementsAre compares order and count, so a row added, removed or moved fails here.
    EXPECT_THAT(names, ::testing::ElementsAre("cyicr", "cyicw", "sqbicr", "sqbicw", "print", "fcy",
                                              "fsqb", "setusno", "qq"));
}

TEST_F(CommandTableTest, UnknownOrMissingNamesRunNothing) {
    // A NiceMock lets unexpected calls pass silently; only the explicit Times(0) turns them into
    // failures.
    EXPECT_CALL(host, ElecReader()).Times(0);
    EXPECT_CALL(host, YhReader()).Times(0);
    EXPECT_CALL(host, RequestReceiptPrint(_)).Times(0);
    EXPECT_CALL(host, SaveUserNo(_)).Times(0);
    EXPECT_CALL(host, OpenLink(_)).Times(0);
    // Matching is exact: other case, a prefix (cyic), a longer name (cyicrx) and an inner blank (q
    // q) all miss. A missing or empty td gives an empty name, which misses too.
    for (const char* text : {"td=CYICR&", "td=nosuch&", "usr=1&", "", "td=&", "td=cyic&",
                             "td=cyicrx&", "td=q q&"}) {
        const ReplyValues reply = Run(text, false);
        EXPECT_EQ(reply.code, 0);
        EXPECT_EQ(reply.msg + reply.otherinfo + reply.cardmes, "");
    }
}

TEST_F(CommandTableTest, ReaderACommands) {
    // Different letters go into the two output arguments, so swapped fields would show. The return
    // value 3 becomes the reply's code.
    EXPECT_CALL(host.readerA, ReadCyCard(_, _))
        .WillOnce(DoAll(SetArgReferee<0>("m"), SetArgReferee<1>("o"), Return(3)));
    // The lookup trims, so blanks around the name still select it.
    ReplyValues reply = Run("td= cyicr &");
    EXPECT_EQ(reply.code, 3);
    EXPECT_EQ(reply.msg, "m");
    EXPECT_EQ(reply.otherinfo, "o");
    EXPECT_EQ(reply.cardmes, "");

    // The write command receives the whole request text, td included, not just the money value.
    const std::string write = "td=cyicw&money=12&";
    EXPECT_CALL(host.readerA, WriteCyCard(write)).WillOnce(Return(-1));
    reply = Run(write);
    EXPECT_EQ(reply.code, -1);
    EXPECT_EQ(reply.msg + reply.otherinfo + reply.cardmes, "");

    EXPECT_CALL(host.readerA, Release());
    reply = Run("td=fcy&");
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.msg, "\xD0\xB6\xD4\xD8\xB3\xC9\xB9\xA6");  // 卸载成功 in GBK
    EXPECT_EQ(reply.otherinfo + reply.cardmes, "");
}

TEST_F(CommandTableTest, ReaderBCommands) {
    // Reader B has a third output argument, which lands in cardmes; reader A's read leaves that
    // field empty.
    EXPECT_CALL(host.readerB, ReadSqbCard(_, _, _))
        .WillOnce(DoAll(SetArgReferee<0>("m"), SetArgReferee<1>("o"), SetArgReferee<2>("c"),
                        Return(0)));
    ReplyValues reply = Run("td=sqbicr&");
    EXPECT_EQ(reply.msg, "m");
    EXPECT_EQ(reply.otherinfo, "o");
    EXPECT_EQ(reply.cardmes, "c");

    // Here td is not the first pair, and the text still reaches the reader unchanged, callback
    // included.
    const std::string write = "callback=cb&td=sqbicw&gas=3&";
    EXPECT_CALL(host.readerB, WriteSqbCard(write)).WillOnce(Return(7));
    EXPECT_EQ(Run(write).code, 7);

    EXPECT_CALL(host.readerB, CloseReader());
    reply = Run("td=fsqb&");
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.msg + reply.otherinfo + reply.cardmes, "");

    // gMock tries the newest expectation first, so the next call throws and does not count against
    // the satisfied one above.
    EXPECT_CALL(host.readerB, CloseReader()).WillOnce(Throw(std::runtime_error("closed")));
    ReplyValues ignored;
    EXPECT_THROW(RunCommand("fsqb", "td=fsqb&", ignored, host), std::runtime_error);
}

TEST_F(CommandTableTest, PrintHandsOverTheNineFields) {
    Receipt expected;
    expected.Title = "T";
    expected.JFXM = "J";
    expected.TelNo = "1";
    expected.PayMoney = "2.50";
    expected.TelName = "\xD6\xD0";
    expected.RestMoney = "0";
    // Sent below as " m m ": the outer blanks are trimmed, the inner one stays.
    expected.BillMemo = "m m";
    // The request has no Adress, and a missing parameter must arrive as an empty field.
    expected.Adress = "";
    expected.typ = "1";
    EXPECT_CALL(host, RequestReceiptPrint(expected));
    const ReplyValues reply = Run(
        "td=print&typ=1&Title=T&JFXM=J&TelNo=1&PayMoney=2.50&TelName=\xD6\xD0&RestMoney=0&"
        "BillMemo= m m &");
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.msg + reply.otherinfo + reply.cardmes, "");
}

TEST_F(CommandTableTest, SetUserNoStoresUsrAndLetsErrorsThrough) {
    EXPECT_CALL(host, SaveUserNo("8001"));
    EXPECT_EQ(Run("td=setusno&usr=8001&").code, 0);

    EXPECT_CALL(host, SaveUserNo(""));  // the store itself writes nothing for an empty value
    // Without usr the command still calls the store, with an empty value.
    EXPECT_EQ(Run("td=setusno&").code, 0);

    EXPECT_CALL(host, SaveUserNo("9")).WillOnce(Throw(std::runtime_error("read-only")));
    ReplyValues reply;
    EXPECT_THROW(RunCommand("setusno", "td=setusno&usr=9&", reply, host), std::runtime_error);
}

TEST_F(CommandTableTest, QqOpensTheRightLinkAndEchoesTheNumber) {
    struct Case {
        std::string text;
        std::string otherinfo;
        std::string link;  // empty: nothing is opened
    };
    const std::string chat = std::string(EnterpriseChatAddress());
    const std::string site = "&Site=" + Utf8ToLocal("咨询") + "&Menu=yes";
    // Numbers that start with 400 open the chat address, even "400" alone; "40" is too short and
    // "123" starts differently. In the other links each byte that is not a letter or digit is
    // percent-encoded, '-', '.' and '~' too. A value runs up to '&', so "1=2" stays whole.
    const Case cases[] = {
        {"td=qq&", "", ""},
        {"td=qq&usr= &", "", ""},
        {"td=qq&usr=4001234&", "4001234", chat},
        {"td=qq&usr=400&", "400", chat},
        {"td=qq&usr=40&", "40", "tencent://message/?uin=40" + site},
        {"td=qq&usr=123&", "123", "tencent://message/?uin=123" + site},
        {"td=qq&usr=a b-c.~&", "a b-c.~", "tencent://message/?uin=a%20b%2Dc%2E%7E" + site},
        {"td=qq&usr=1=2&", "1=2", "tencent://message/?uin=1%3D2" + site},
        // The number is held in GBK; its bytes are what is encoded.
        {"td=qq&usr=\xD6\xD0&", "\xD6\xD0", "tencent://message/?uin=%D6%D0" + site},
    };
    // An empty link means "nothing is opened" in the cases, so an empty chat address would turn
    // the 400 cases into the wrong check.
    ASSERT_FALSE(chat.empty());
    for (const auto& c : cases) {
        // A strict host fails on any call that was not expected, which is how the cases without a
        // link prove that nothing was opened.
        StrictMock<MockCommandHost> strict;
        if (!c.link.empty()) EXPECT_CALL(strict, OpenLink(c.link));
        ReplyValues reply;
        EXPECT_TRUE(RunCommand("qq", c.text, reply, strict));
        EXPECT_EQ(reply.otherinfo, c.otherinfo) << c.text;
        EXPECT_EQ(reply.code, 0);
        EXPECT_EQ(reply.msg + reply.cardmes, "");
        ::testing::Mock::VerifyAndClearExpectations(&strict);
    }
}

}  // namespace
}  // namespace varnelle
