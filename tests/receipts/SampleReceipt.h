#pragma once
// The texts of one gas-bill receipt, in the local code page as a print command hands them over.
#include <string>

#include "domain/CommandHost.h"
#include "support/CodePage.h"

namespace varnelle::testing {

inline Receipt SampleReceipt(const std::string& typ) {
    Receipt r;
    r.Title = Utf8ToLocal("东方燃气有限公司");
    r.JFXM = Utf8ToLocal("燃气费");
    r.TelNo = "13800138000";
    r.PayMoney = "128.50";
    r.TelName = Utf8ToLocal("王小明");
    r.RestMoney = "21.50";
    r.BillMemo = Utf8ToLocal("三月账单");
    r.Adress = Utf8ToLocal("解放路88号");
    r.typ = typ;
    return r;
}

}  // namespace varnelle::testing
