#pragma once
// Saving over a template the designer did not read as its own keeps the original beside it.
#include <QString>

#include <string>

namespace varnelle {

enum class TExistingTemplate {
    None,         // no file there
    Ours,         // a template of our format: saving over it loses nothing
    OlderFormat,  // the older engine's binary format: read by conversion
    Unreadable,   // damaged, foreign, too large or unreadable
};

struct TOverwritePlan {
    TExistingTemplate existing = TExistingTemplate::None;
    std::string backupPath;  // local bytes; empty for None and Ours
};

// Looks at the file at path (local bytes) and names a backup that does not exist yet:
// "PayMoney.frf" of the older format -> "PayMoney.fr2.bak", any other -> "PayMoney.frf.bak",
// then "….1.bak", "….2.bak" when those are taken, so no backup is ever overwritten.
TOverwritePlan PlanOverwrite(const std::string& path);

// Copies the file to the backup, byte for byte. Throws TReportError when it cannot.
void KeepOriginal(const std::string& path, const std::string& backupPath);

}  // namespace varnelle
