#pragma once
// A payment receipt in the older engine's format 25, as the terminals keep it: GBK texts in a
// GB2312 font on a title band, a data band and a page footer, the address line named edtAdress,
// and one text on no band.
#include <string>

#include "frf/FrfWriter.h"
#include "support/CodePage.h"

namespace varnelle::testing {

inline std::string Gbk(const std::string& utf8) {
    std::string out;
    MakeCodePage("GBK")->FromUtf8(utf8, out);
    return out;
}

inline frf::testing::TFrfWriter OlderFormatReceipt(bool landscape = false) {
    using frf::testing::TWMemo;
    frf::testing::TFrfWriter w(25);
    w.pages[0].width = landscape ? 1480 : 800;
    w.pages[0].height = landscape ? 1050 : 1200;
    w.pages[0].landscape = landscape;
    auto band = [&](const char* name, int type, int y, int dy, uint16_t flags = 0) {
        TWMemo b;
        b.type = 2;
        b.name = name;
        b.frameType = static_cast<uint16_t>(type);
        b.y = y;
        b.dy = dy;
        b.dx = 280;
        b.flags = flags;
        w.objects.push_back(b);
    };
    auto memo = [&](const char* name, const char* utf8, int x, int y, int dx = 250, int dy = 16) {
        TWMemo m;
        m.name = name;
        m.lines = {Gbk(utf8)};
        m.x = x;
        m.y = y;
        m.dx = dx;
        m.dy = dy;
        m.charset = 134;
        m.font = Gbk("宋体");
        w.objects.push_back(m);
    };
    band("ReportTitle1", 0, 20, 40);
    band("MasterData1", 5, 100, 120);
    band("PageFooter1", 3, 380, 30, 0x30);
    memo("memTitle", "[Title]", 10, 30);
    memo("memItem", "缴费项目：[JFXM]", 10, 104);
    memo("memName", "[NameFile]：[TelName]", 10, 122);
    memo("memMoney", "[MoneyFile]：[PayMoney #N##0.00]", 10, 140);
    memo("memTel", "电话：[TelNo]  余额：[RestMoney]", 10, 158);
    memo("EDTADRESS", "地址：[Adress]", 10, 176);
    memo("memDate", "[JFDate]", 10, 194);
    memo("memPage", "第[PAGE#]页 共[TOTALPAGES]页", 10, 385);
    memo("memThanks", "谢谢惠顾", 10, 300);
    return w;
}

}  // namespace varnelle::testing
