#pragma once
// The template variables a receipt supplies, as plain functions of the receipt's texts.
#include <optional>
#include <string>

#include "domain/CommandHost.h"

namespace varnelle {

// The two labels chosen by the receipt type (UTF-8). typ is compared whole, byte for byte.
std::string NameLabel(const std::string& typ);
std::string MoneyLabel(const std::string& typ);

// Whether the object named "edtAdress" is output for this receipt type.
bool AddressLineShown(const std::string& typ);

// The value (UTF-8) of a variable the receipt supplies, matched case-sensitively; nothing for
// every other name. Receipt texts are in the local code page. JFDate is the time the command arrived,
// or the clock's time now when that is not known.
std::optional<std::string> ReceiptVariable(const Receipt& receipt, const std::string& name);

// The object name of the address line (matched ignoring case).
inline constexpr const char* kAddressObjectName = "edtAdress";

}  // namespace varnelle
