#pragma once
// The receipts waiting to print, kept on disk in a folder beside the executable: one file per
// receipt, written (and flushed) before the print command is answered, removed once its job has
// been handed to the printer. What is left at the next start prints then, oldest first.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "domain/CommandHost.h"

namespace varnelle {

struct TSpooledReceipt {
    std::string name;  // the entry's file name in the folder; empty when it could not be written
    Receipt receipt;
};

// The bytes of one entry, and back. Parse throws std::runtime_error for anything else.
std::string SerializeSpooledReceipt(const Receipt& receipt);
Receipt ParseSpooledReceipt(const std::string& bytes);

class TPrintSpool {
public:
    // folder: a byte path (the local code page), created when missing.
    TPrintSpool(std::string folder, size_t capacity);

    // The entries left by an earlier run, oldest first. An entry that cannot be read, and any
    // other file in the folder, is set aside (renamed with ".bad") with a log line.
    std::vector<TSpooledReceipt> Recover();

    enum class TAddResult { Spooled, NotWritten, Full };
    // Any thread. Full: nothing written, the receipt must not print. NotWritten: the disk
    // refused (logged); the receipt prints all the same but would not survive a crash.
    TAddResult Add(const Receipt& receipt, TSpooledReceipt& entry);

    // The entry's job has been handed to the printer (or the operator cancelled it).
    void Remove(const TSpooledReceipt& entry);
    // The print step failed for this entry: kept beside the others as "<name>.failed".
    void SetAside(const TSpooledReceipt& entry);

private:
    void Release(const TSpooledReceipt& entry);

    std::string folder_;  // with a trailing separator
    size_t capacity_;
    mutable std::mutex lock_;
    size_t pending_ = 0;
    unsigned long long next_ = 1;
};

}  // namespace varnelle
