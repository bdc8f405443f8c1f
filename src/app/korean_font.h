// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace vantrel {

// The font for the program's texts, which are Korean: `platform_font` where its family
// (`resolved_family`, what the system gave for it) draws Hangul itself; otherwise a family
// of `korean_families` that does, at the same size.
//
// Widgets size themselves by their font's metrics, but Hangul missing from that font is
// drawn with a fallback font whose lines can be much taller (Tahoma's 13 px line against
// 16 px for the Korean fallback at 100 %; 10 against 16 at 150 %): a group box title or a
// line edit then cuts its text. With a font that holds Hangul the metrics are those of the
// glyphs drawn. Korean Windows' own UI font (Malgun Gothic) already does, and stays.
QFont korean_ui_font(const QFont& platform_font, const QString& resolved_family, const QStringList& korean_families);

// Gives the application that font, from the fonts this system has.
void use_korean_ui_font();

}  // namespace vantrel
