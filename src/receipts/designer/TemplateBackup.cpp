/*
 * Decides, before a save, what already stands at the path and under which name it should be kept,
 * then copies it there. PlanOverwrite only looks and names; KeepOriginal does the copying and
 * throws when it fails.
 */
#include "receipts/designer/TemplateBackup.h"

#include <QByteArray>

#include <filesystem>
#include <system_error>

#include "receipts/ReportTemplate.h"
#include "support/CodePage.h"

namespace varnelle {

namespace {

// The older engine's files start with their format version, 21 to 25.
bool LooksLikeOlderFormat(const QByteArray& bytes) {
    return !bytes.isEmpty() && static_cast<unsigned char>(bytes[0]) >= 21 &&
           static_cast<unsigned char>(bytes[0]) <= 25;
}

// An error counts as existing, so a name that cannot be checked is not taken as free.
bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(path), ec) || ec;
}

// Tries "a.bak", then "a.1.bak", "a.2.bak" and so on.
std::string FreeName(const std::string& stem) {
    if (!Exists(stem + ".bak")) return stem + ".bak";
    for (int n = 1;; ++n) {
        const std::string candidate = stem + "." + std::to_string(n) + ".bak";
        if (!Exists(candidate)) return candidate;
    }
}

}  // namespace

TOverwritePlan PlanOverwrite(const std::string& path) {
    TOverwritePlan plan;
    QByteArray bytes;
    try {
        if (!ReadTemplateFile(path, bytes)) return plan;
        // The parsed template is dropped; what matters is whether parsing throws. A file that
        // parses gets no backup path.
        ParseTemplate(bytes);
        plan.existing = TExistingTemplate::Ours;
        return plan;
    } catch (const TReportError&) {
        plan.existing =
            LooksLikeOlderFormat(bytes) ? TExistingTemplate::OlderFormat : TExistingTemplate::Unreadable;
    }
    if (plan.existing == TExistingTemplate::OlderFormat) {
        std::string stem = path;
        const size_t slash = stem.find_last_of("/\\");
        const size_t dot = stem.rfind('.');
        // The dot must come after the last slash: "bill.x" becomes "bill", while "shop.v2/bill"
        // stays whole instead of being cut inside the folder name.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.erase(dot);
        plan.backupPath = FreeName(stem + ".fr2");
    } else {
        // An unreadable file keeps its full name, so "bill.x" is backed up as "bill.x.bak".
        plan.backupPath = FreeName(path);
    }
    return plan;
}

void KeepOriginal(const std::string& path, const std::string& backupPath) {
    std::error_code ec;
    // copy_file refuses to replace an existing file: a backup is never overwritten.
    std::filesystem::copy_file(path, backupPath, std::filesystem::copy_options::none, ec);
    if (ec) {
        throw TReportError(QStringLiteral("无法保留原文件为 %1：%2")
                               .arg(QString::fromStdString(LocalToUtf8(backupPath)),
                                    QString::fromLocal8Bit(ec.message().c_str()))
                               .toStdString());
    }
}

}  // namespace varnelle
