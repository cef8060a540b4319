/*
 * Looks up the values a receipt offers to its template by name and compares them with the expected
 * texts. The labels and the address line follow from typ alone, so that test needs no fixture. The
 * other tests run with a GBK code page and a settable clock, because texts are converted from
 * local bytes and JFDate comes from the clock.
 */
#include "receipts/ReceiptVariables.h"

#include <gtest/gtest.h>

#include "support/Clock.h"
#include "support/CodePage.h"

namespace varnelle {
namespace {

struct TypRow {
    const char* typ;
    const char* nameLabel;
    const char* moneyLabel;
    bool address;
};

// "2" with blanks around it reaches us as "2": the parameter lookup trims.
TEST(ReceiptVariables, TypChoosesLabelsAndAddressLine) {
    // typ is compared as a whole string. Only "2" changes the two labels and only "3" shows the
    // address; "02", "2x" and "3 " fall back to the default labels without an address.
    const TypRow rows[] = {
        {"", "客户姓名", "缴费金额", false},   {"1", "客户姓名", "缴费金额", false},
        {"02", "客户姓名", "缴费金额", false}, {"2x", "客户姓名", "缴费金额", false},
        {"2", "昵  称", "购买数量", false},     {"3", "客户姓名", "缴费金额", true},
        {"03", "客户姓名", "缴费金额", false}, {"3 ", "客户姓名", "缴费金额", false},
    };
    for (const TypRow& row : rows) {
        Receipt r;
        r.typ = row.typ;
        EXPECT_EQ(ReceiptVariable(r, "NameFile"), row.nameLabel) << "typ=" << row.typ;
        EXPECT_EQ(ReceiptVariable(r, "MoneyFile"), row.moneyLabel) << "typ=" << row.typ;
        EXPECT_EQ(AddressLineShown(row.typ), row.address) << "typ=" << row.typ;
    }
}

class ReceiptVariablesGbk : public ::testing::Test {
protected:
    void SetUp() override {
        SetLocalCodePageForTesting("GBK");
        SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 14, 7, 9}; });
    }
    // Both overrides are global, so they are replaced by empty ones before another test runs.
    void TearDown() override {
        SetClockForTesting({});
        SetLocalCodePageForTesting("");
    }
};

TEST_F(ReceiptVariablesGbk, NamesAreMatchedExactlyAndTextsConvertedFromTheLocalCodePage) {
    Receipt r;
    r.Title = Utf8ToLocal("XX燃气公司");
    r.JFXM = Utf8ToLocal("燃气费");
    r.TelNo = "13800138000";
    r.PayMoney = "100.00";
    r.TelName = Utf8ToLocal("张三");
    r.RestMoney = "5.5";
    r.BillMemo = Utf8ToLocal("备注");
    r.Adress = Utf8ToLocal("北京路1号");
    r.typ = "3";
    // An unknown name gives nullopt, which is different from a known field that is empty. A change
    // of case ("title", "JFDATE") or a trailing blank ("Title ") is enough to make a name unknown.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"Title", "XX燃气公司"},
        {"JFXM", "燃气费"},
        {"TelNo", "13800138000"},
        {"PayMoney", "100.00"},
        {"TelName", "张三"},
        {"RestMoney", "5.5"},
        {"BillMemo", "备注"},
        {"Adress", "北京路1号"},
        {"NameFile", "客户姓名"},
        {"MoneyFile", "缴费金额"},
        {"JFDate", "2024-03-05 14:07:09"},
        {"title", std::nullopt},
        {"JFDATE", std::nullopt},
        {"Title ", std::nullopt},
        {"Shop", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, value] : rows) EXPECT_EQ(ReceiptVariable(r, name), value) << name;
}

TEST_F(ReceiptVariablesGbk, JFDateIsTakenAtEachCall) {
    int second = 58;
    // The clock moves one second per reading, so a time kept from the first call would fail the
    // second check. It refers to a local variable and must not be read after this test's body;
    // TearDown replaces it.
    SetClockForTesting([&second] { return LocalDateTime{2023, 12, 31, 23, 59, second++}; });
    const Receipt r;
    EXPECT_EQ(ReceiptVariable(r, "JFDate"), "2023-12-31 23:59:58");
    EXPECT_EQ(ReceiptVariable(r, "JFDate"), "2023-12-31 23:59:59");
}

}  // namespace
}  // namespace varnelle
