// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QColor>

namespace vantrel {

// Picks the colour of dimmed text on `background`: "#444" on a light window,
// else the nearest grey with a contrast ratio of at least 4.5:1.
QColor dim_text_colour(const QColor& background);
double contrast_ratio(const QColor& a, const QColor& b);

}  // namespace vantrel
