/*
 * Answers a template's variable names from a receipt: labels chosen by its type, the arrival time,
 * then plain fields converted to UTF-8.
 */
#include "receipts/ReceiptVariables.h"

#include <array>
#include <utility>

#include "support/Clock.h"
#include "support/CodePage.h"

namespace varnelle {

std::string NameLabel(const std::string& typ) {
    return typ == "2" ? "昵  称" : "客户姓名";
}

std::string MoneyLabel(const std::string& typ) {
    return typ == "2" ? "购买数量" : "缴费金额";
}

bool AddressLineShown(const std::string& typ) {
    return typ == "3";
}

std::optional<std::string> ReceiptVariable(const Receipt& receipt, const std::string& name) {
    if (name == "NameFile") return NameLabel(receipt.typ);
    if (name == "MoneyFile") return MoneyLabel(receipt.typ);
    // Arrived is returned as stored, without the conversion the fields below get.
    if (name == "JFDate") return receipt.Arrived.empty() ? FormatDateTime(Now()) : receipt.Arrived;
    const std::array<std::pair<const char*, const std::string*>, 8> fields{{
        {"Title", &receipt.Title},
        {"JFXM", &receipt.JFXM},
        {"TelNo", &receipt.TelNo},
        {"PayMoney", &receipt.PayMoney},
        {"TelName", &receipt.TelName},
        {"RestMoney", &receipt.RestMoney},
        {"Adress", &receipt.Adress},
        {"BillMemo", &receipt.BillMemo},
    }};
    for (const auto& [fieldName, value] : fields) {
        if (name == fieldName) return LocalToUtf8(*value);
    }
    // Differs from an empty string: an empty field still counts as supplied, while this lets the
    // report engine look further.
    return std::nullopt;
}

}  // namespace varnelle
