#pragma once
// The types the subsystems share, and what the command table reaches of the rest of the program.
// The main window implements the host; tests implement it with fakes, so the table runs without a window.
#include <string>

namespace varnelle {

// The reply values of one request: code 0 and three empty texts at the start.
struct ReplyValues {
    int code = 0;
    std::string msg;        // local code page; sent in UTF-8
    std::string otherinfo;  // local code page
    std::string cardmes;    // local code page
};

// The nine texts of one print command, in the order they are read.
struct Receipt {
    std::string Title, JFXM, TelNo, PayMoney, TelName, RestMoney, BillMemo, Adress, typ;
    // When the command arrived, "YYYY-MM-DD hh:nn:ss" (set by the print hand-over); empty: not known.
    std::string Arrived;
};

// Reader A as the commands see it (cyicr, cyicw, fcy).
class ICardReaderA {
public:
    virtual ~ICardReaderA() = default;
    virtual int ReadCyCard(std::string& msg, std::string& otherinfo) = 0;
    virtual int WriteCyCard(const std::string& requestText) = 0;
    virtual void Release() = 0;  // "fcy": frees the instance when there is one
};

// Reader B as the commands see it (sqbicr, sqbicw, fsqb).
class ICardReaderB {
public:
    virtual ~ICardReaderB() = default;
    virtual int ReadSqbCard(std::string& msg, std::string& otherinfo, std::string& cardmes) = 0;
    virtual int WriteSqbCard(const std::string& requestText) = 0;
    // "fsqb": CloseReader when the wrapper exists. An error it raises escapes to the request road.
    virtual void CloseReader() = 0;
};

class ICommandHost {
public:
    virtual ~ICommandHost() = default;
    virtual ICardReaderA& ElecReader() = 0;
    virtual ICardReaderB& YhReader() = 0;
    // Hands a copy of the texts to the window thread and returns at once.
    virtual void RequestReceiptPrint(const Receipt& receipt) = 0;
    // Stores USERNO; an empty value writes nothing. Throws on a write failure.
    virtual void SaveUserNo(const std::string& value) = 0;
    // Opens a link with the desktop's opener; does not wait and ignores the result.
    virtual void OpenLink(const std::string& link) = 0;
};

}  // namespace varnelle
