#pragma once
// Reader A's component as the adapter sees it: the twelve operations of the control, by name.
// A binding (driver library on Linux, COM on Windows, a fake in tests) implements it.
// Texts are in the local code page; the binding converts at its boundary.
// Every operation throws CardError with the component's message when the call fails.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace varnelle {

class CardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IElecActiveX {
public:
    virtual ~IElecActiveX() = default;  // freeing: closes the control without saving
    virtual int16_t OpenReader(int32_t arg) = 0;                        // DISPID 2
    virtual std::string ReadFileText(int index) = 0;                    // 1..7: DISPIDs 3..9
    virtual std::string ReadParamText(int index) = 0;                   // 1..3: DISPIDs 10, 11, 13
    virtual int16_t WriteCard(const std::array<std::string, 14>& fields, int32_t last) = 0;  // DISPID 15
};

// Creates a new instance; throws CardError when the control cannot be created.
using ElecFactory = std::function<std::unique_ptr<IElecActiveX>()>;

}  // namespace varnelle
