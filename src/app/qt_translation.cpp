// SPDX-License-Identifier: Apache-2.0
#include "app/qt_translation.h"

#include <QCoreApplication>
#include <QTranslator>

namespace vantrel {

QTranslator* install_qt_korean(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // Compiled in from Debian's qt6-translations-l10n (CMakeLists.txt).
    if (!translator->load(QStringLiteral(":/vantrel/i18n/qtbase_ko.qm")) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

}  // namespace vantrel
