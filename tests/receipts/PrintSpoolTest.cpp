// The spool entry's bytes: every text survives whatever bytes it holds; anything else is refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "receipts/PrintSpool.h"

namespace varnelle {
namespace {

TEST(PrintSpoolEntry, KeepsEveryTextWhateverItsBytes) {
    Receipt r;
    r.Title = std::string("line\nbreak\r\n\0nul", 16);
    r.JFXM = "Arrived 3\n";  // looks like a field of the file
    r.TelNo = "";
    r.PayMoney = "\xc8\xbc\xc6\xf8";  // GBK
    r.TelName = std::string(70000, 'x');
    r.typ = "3";
    r.Arrived = "2024-03-05 14:07:09";
    const Receipt back = ParseSpooledReceipt(SerializeSpooledReceipt(r));
    for (auto member :
         {&Receipt::Title, &Receipt::JFXM, &Receipt::TelNo, &Receipt::PayMoney, &Receipt::TelName,
          &Receipt::RestMoney, &Receipt::BillMemo, &Receipt::Adress, &Receipt::typ, &Receipt::Arrived})
        EXPECT_EQ(back.*member, r.*member);
}

TEST(PrintSpoolEntry, RefusesWhatIsNotAWholeEntry) {
    Receipt r;
    r.Title = "T";
    const std::string good = SerializeSpooledReceipt(r);
    const std::string rows[] = {
        "",
        "not a receipt",
        good.substr(0, good.size() - 1),                                 // cut short
        good + "x",                                                      // more after the last field
        "VarnelleReceipt 2\n" + good.substr(18),                         // another version
        std::string(good).replace(good.find("Title 1"), 7, "Title 9"),   // longer than what follows
        std::string(good).replace(good.find("Title 1"), 7, "Title -1"),  // not a length
        std::string(good).replace(good.find("Title"), 5, "Texts"),       // another field
    };
    for (const std::string& bytes : rows)
        EXPECT_THROW(ParseSpooledReceipt(bytes), std::runtime_error) << bytes;
}

}  // namespace
}  // namespace varnelle
