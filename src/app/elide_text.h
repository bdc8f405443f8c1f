// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

class QFontMetrics;

namespace vantrel {

// Cuts text that is wider than `width` pixels at its end, on a boundary
// between user-perceived characters, and puts "…" there. Text that fits is
// returned unchanged.
QString elide_end(const QString& text, const QFontMetrics& metrics, int width);

}  // namespace vantrel
