/*
 * Loads the translation from the first folder that has it and installs it; the application object
 * must already exist.
 */
#include "receipts/designer/QtChinese.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace varnelle {

bool InstallQtChineseTranslations() {
    // installTranslator does not take ownership, so the application is made the parent to keep the
    // translator alive.
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QString name = QStringLiteral("qtbase_zh_CN");
    const bool loaded =
        translator->load(name, QCoreApplication::applicationDirPath() + QStringLiteral("/translations")) ||
        translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!loaded || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

}  // namespace varnelle
