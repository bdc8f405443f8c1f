// SPDX-License-Identifier: Apache-2.0
#include "app/dim_colour.h"

#include <algorithm>
#include <cmath>

namespace vantrel {
namespace {

double relative_luminance(const QColor& colour) {
    const auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

}  // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor dim_text_colour(const QColor& background) {
    constexpr double kReadable = 4.5;
    const QColor dark_grey(0x44, 0x44, 0x44);
    const bool light = contrast_ratio(Qt::black, background) >= contrast_ratio(Qt::white, background);
    if (light && contrast_ratio(dark_grey, background) >= kReadable) return dark_grey;
    // From #444 towards the far end, one step at a time, to the first grey
    // that reads: as dim as the background allows.
    const int step = light ? -1 : 1;
    for (int level = 0x44; level >= 0 && level <= 0xff; level += step) {
        const QColor grey(level, level, level);
        if (contrast_ratio(grey, background) >= kReadable) return grey;
    }
    return light ? QColor(Qt::black) : QColor(Qt::white);
}

}  // namespace vantrel
