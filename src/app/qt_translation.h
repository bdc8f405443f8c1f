// SPDX-License-Identifier: Apache-2.0
#pragma once

class QCoreApplication;
class QTranslator;

namespace vantrel {

// Installs Qt's own texts in Korean (예/아니요/확인 on the buttons of question and error
// boxes) from the program's resources, so they travel with the program: a Windows zip has
// no translations folder. Returns the translator, owned by `app`, or nullptr when the
// resource cannot be read.
QTranslator* install_qt_korean(QCoreApplication& app);

}  // namespace vantrel
