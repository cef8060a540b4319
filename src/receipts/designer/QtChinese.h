#pragma once
// Qt's own texts (standard buttons, file dialogs) in Chinese.

namespace varnelle {

// Installs Qt's Chinese translation on the running application: the copy in a "translations"
// folder beside the executable first, then the system's. False when neither is there (Qt's
// texts stay English; our own are Chinese regardless).
bool InstallQtChineseTranslations();

}  // namespace varnelle
