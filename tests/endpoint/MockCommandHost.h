#pragma once
#include <gmock/gmock.h>

#include "domain/CommandHost.h"

namespace varnelle {

// Compares field by field so that a test can pass a whole Receipt to EXPECT_CALL. It sits in the
// namespace of Receipt, where argument-dependent lookup finds it from inside Google Mock.
inline bool operator==(const Receipt& a, const Receipt& b) {
    return a.Title == b.Title && a.JFXM == b.JFXM && a.TelNo == b.TelNo &&
           a.PayMoney == b.PayMoney && a.TelName == b.TelName && a.RestMoney == b.RestMoney &&
           a.BillMemo == b.BillMemo && a.Adress == b.Adress && a.typ == b.typ;
}

}  // namespace varnelle

namespace varnelle::testing {

class MockReaderA : public ICardReaderA {
public:
    MOCK_METHOD(int, ReadCyCard, (std::string & msg, std::string& otherinfo), (override));
    MOCK_METHOD(int, WriteCyCard, (const std::string& requestText), (override));
    MOCK_METHOD(void, Release, (), (override));
};

class MockReaderB : public ICardReaderB {
public:
    MOCK_METHOD(int, ReadSqbCard, (std::string & msg, std::string& otherinfo, std::string& cardmes),
                (override));
    MOCK_METHOD(int, WriteSqbCard, (const std::string& requestText), (override));
    MOCK_METHOD(void, CloseReader, (), (override));
};

// A host whose readers are mocks too; nothing is expected unless a test says so.
class MockCommandHost : public ICommandHost {
public:
    // ON_CALL sets a result without expecting a call. Google Mock has no built-in default for a
    // reference result, so these two need one.
    MockCommandHost() {
        ON_CALL(*this, ElecReader()).WillByDefault(::testing::ReturnRef(readerA));
        ON_CALL(*this, YhReader()).WillByDefault(::testing::ReturnRef(readerB));
    }
    MOCK_METHOD(ICardReaderA&, ElecReader, (), (override));
    MOCK_METHOD(ICardReaderB&, YhReader, (), (override));
    MOCK_METHOD(void, RequestReceiptPrint, (const Receipt& receipt), (override));
    MOCK_METHOD(void, SaveUserNo, (const std::string& value), (override));
    MOCK_METHOD(void, OpenLink, (const std::string& link), (override));

    ::testing::StrictMock<MockReaderA> readerA;
    ::testing::StrictMock<MockReaderB> readerB;
};

}  // namespace varnelle::testing
