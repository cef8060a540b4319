#include "endpoint/CommandTable.h"

#include <array>

#include "support/ParamLookup.h"
#include "support/CodePage.h"

#ifndef VARNELLE_ENTERPRISE_CHAT_URL
#error "VARNELLE_ENTERPRISE_CHAT_URL must be set by the build"
#endif

namespace varnelle {

namespace {

std::string Param(const CommandContext& c, std::string_view name) {
    return GetParamValue(c.requestText, name);
}

void ReadCy(const CommandContext& c) {
    c.reply.code = c.host.ElecReader().ReadCyCard(c.reply.msg, c.reply.otherinfo);
}

void WriteCy(const CommandContext& c) {
    c.reply.code = c.host.ElecReader().WriteCyCard(c.requestText);
}

void ReadSqb(const CommandContext& c) {
    c.reply.code = c.host.YhReader().ReadSqbCard(c.reply.msg, c.reply.otherinfo, c.reply.cardmes);
}

void WriteSqb(const CommandContext& c) {
    c.reply.code = c.host.YhReader().WriteSqbCard(c.requestText);
}

void Print(const CommandContext& c) {
    Receipt r;
    r.Title = Param(c, "Title");
    r.JFXM = Param(c, "JFXM");
    r.TelNo = Param(c, "TelNo");
    r.PayMoney = Param(c, "PayMoney");
    r.TelName = Param(c, "TelName");
    r.RestMoney = Param(c, "RestMoney");
    r.BillMemo = Param(c, "BillMemo");
    r.Adress = Param(c, "Adress");
    r.typ = Param(c, "typ");
    c.host.RequestReceiptPrint(r);
}

void ReleaseCy(const CommandContext& c) {
    c.host.ElecReader().Release();
    c.reply.msg = Utf8ToLocal("卸载成功");
}

void CloseSqb(const CommandContext& c) { c.host.YhReader().CloseReader(); }

void SetUserNo(const CommandContext& c) { c.host.SaveUserNo(Param(c, "usr")); }

void OpenChat(const CommandContext& c) {
    c.reply.otherinfo = Param(c, "usr");
    const std::string& number = c.reply.otherinfo;
    if (number.empty()) return;
    if (number.starts_with("400")) {
        c.host.OpenLink(std::string(EnterpriseChatAddress()));
    } else {
        c.host.OpenLink(QqChatLink(number));
    }
}

constexpr std::array<CommandRow, 9> kCommands = {{
    {"cyicr", ReadCy},
    {"cyicw", WriteCy},
    {"sqbicr", ReadSqb},
    {"sqbicw", WriteSqb},
    {"print", Print},
    {"fcy", ReleaseCy},
    {"fsqb", CloseSqb},
    {"setusno", SetUserNo},
    {"qq", OpenChat},
}};

}  // namespace

std::span<const CommandRow> CommandTable() { return kCommands; }

bool RunCommand(std::string_view td, const std::string& requestText, ReplyValues& reply,
                ICommandHost& host) {
    for (const CommandRow& row : kCommands) {
        if (row.name == td) {
            row.run(CommandContext{requestText, reply, host});
            return true;
        }
    }
    return false;
}

std::string_view EnterpriseChatAddress() { return VARNELLE_ENTERPRISE_CHAT_URL; }

std::string QqChatLink(std::string_view number) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string link = "tencent://message/?uin=";
    for (char ch : number) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
            link += ch;
        } else {
            link += '%';
            link += kHex[b >> 4];
            link += kHex[b & 0x0F];
        }
    }
    // Like every text of the client the link is held in the local code page.
    link += "&Site=" + Utf8ToLocal("咨询") + "&Menu=yes";
    return link;
}

}  // namespace varnelle
