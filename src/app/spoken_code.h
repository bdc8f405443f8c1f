// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

namespace vantrel {

// The text a screen reader reads for a code: its characters one by one, so
// "123456" is not read as a number; the no-code placeholder as words.
QString spoken_code(const QString& code);

}  // namespace vantrel
