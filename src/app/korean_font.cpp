// SPDX-License-Identifier: Apache-2.0
#include "app/korean_font.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>

namespace vantrel {

namespace {

// Windows' Korean UI font, macOS's, then those of Linux distributions.
const QStringList kPreferred = {
    QStringLiteral("Malgun Gothic"),    QStringLiteral("Apple SD Gothic Neo"), QStringLiteral("Noto Sans CJK KR"),
    QStringLiteral("Noto Sans KR"),     QStringLiteral("NanumGothic"),         QStringLiteral("Nanum Gothic"),
    QStringLiteral("Source Han Sans K"), QStringLiteral("Gulim"),
};

// Judges by name alone: "Noto Serif KR" is turned down, while a family with none of these words
// passes.
bool is_plain_sans(const QString& family) {
    return !family.contains(QStringLiteral("Mono"), Qt::CaseInsensitive) &&
           !family.contains(QStringLiteral("Serif"), Qt::CaseInsensitive) &&
           !family.contains(QStringLiteral("Myeongjo"), Qt::CaseInsensitive);
}

}  // namespace

QFont korean_ui_font(const QFont& platform_font, const QString& resolved_family, const QStringList& korean_families) {
    if (korean_families.contains(resolved_family, Qt::CaseInsensitive)) return platform_font;
    QString chosen;
    // The order of kPreferred decides, not the system's: with "Gulim" and "Noto Sans KR" both
    // present, "Noto Sans KR" wins.
    for (const QString& family : kPreferred) {
        if (korean_families.contains(family, Qt::CaseInsensitive)) {
            chosen = family;
            break;
        }
    }
    if (chosen.isEmpty()) {
        for (const QString& family : korean_families) {
            if (is_plain_sans(family)) {
                chosen = family;
                break;
            }
        }
    }
    // Reached when each family looks like a monospaced or serif one: Hangul in such a face still
    // beats a fallback font.
    if (chosen.isEmpty() && !korean_families.isEmpty()) chosen = korean_families.first();
    if (chosen.isEmpty()) return platform_font;  // nothing better here
    // Copying keeps the platform font's size and weight; only the family list is replaced.
    QFont font = platform_font;
    font.setFamilies({chosen});
    return font;
}

void use_korean_ui_font() {
    // Needs a living QApplication, since the font database depends on it. QFontInfo reports the
    // family really matched, which can differ from the one the font asks for.
    const QFont platform_font = QApplication::font();
    QApplication::setFont(korean_ui_font(platform_font, QFontInfo(platform_font).family(),
                                         QFontDatabase::families(QFontDatabase::Korean)));
}

}  // namespace vantrel
