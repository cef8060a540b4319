/*
 * Sets the engine's environment variables before the application object exists, and later gathers
 * the folders where its files may lie. EngineStartCheck passes those folders through
 * RequiredEngineFiles and MissingFiles, shows what is absent in a modal box, and returns false, on
 * which main exits with code 1.
 */
#include "app/EngineStart.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QStringList>

#include <cstdlib>
#include <string>

#include "app/ProcessPlatform.h"

namespace varnelle {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, which a std::string cannot be built from; unset and
    // empty therefore look the same to the callers.
    return value ? value : "";
}

}  // namespace

void PrepareEngineEnvironment() {
    if (RunsAsSuperuser()) SetProcessEnvironment("QTWEBENGINE_DISABLE_SANDBOX", "1");

    std::string flags = Env("QTWEBENGINE_CHROMIUM_FLAGS");
    // Nothing of the engine's own reaches the network (updates, metrics, safe-browsing lists);
    // only the pages it shows do.
    for (const char* flag : {"--disable-background-networking", "--disable-component-update",
                             "--disable-domain-reliability", "--no-pings"}) {
        // Switches are separated by one space, and the user's own come first: "--foo" becomes
        // "--foo --disable-background-networking" and so on, while an empty value gets no leading
        // space.
        if (!flags.empty()) flags += ' ';
        flags += flag;
    }
    // At least four switches are in the text by now, so the space needs no check.
    flags += std::string(" --lang=") + kEngineLocale;
    SetProcessEnvironment("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

EngineFolders LocateEngineFolders() {
    EngineFolders f;
    f.processOverride = Env("QTWEBENGINEPROCESS_PATH");
    f.resourcesOverride = Env("QTWEBENGINE_RESOURCES_PATH");
    f.localesOverride = Env("QTWEBENGINE_LOCALES_PATH");
    f.libraryExecutables = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath).toStdString();
    f.data = QLibraryInfo::path(QLibraryInfo::DataPath).toStdString();
    f.translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString();
    f.applicationDir = QCoreApplication::applicationDirPath().toStdString();
    return f;
}

bool EngineStartCheck() {
    const auto missing = MissingFiles(RequiredEngineFiles(LocateEngineFolders(), {kEngineLocale}));
    if (missing.empty()) return true;

    QStringList lines{QStringLiteral("The browser engine cannot start; these files are missing:")};
    for (const std::string& path : missing) lines << QString::fromStdString(path);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), lines.join('\n'), QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return false;
}

}  // namespace varnelle
