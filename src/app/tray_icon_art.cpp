// SPDX-License-Identifier: Apache-2.0
#include "app/tray_icon_art.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vantrel {
namespace {

// Drawn on a 64-unit square, scaled to the size asked for.
constexpr qreal kUnits = 64;

// Mid-light colours with a darker edge: they stand out on a light and on a dark taskbar.
const QColor kEdge(0, 0, 0, 110);
const QColor kGlyph(Qt::white);

// Outer radius is 28 plus half the pen, 29 units, which leaves a 3-unit margin all round. The
// painter keeps this pen and brush afterwards, so callers set their own before drawing the mark on
// top.
void disc(QPainter& p, const QColor& fill) {
    p.setPen(QPen(kEdge, 2));
    p.setBrush(fill);
    p.drawEllipse(QPointF(32, 32), 28, 28);
}

void no_session(QPainter& p) {
    p.setBrush(Qt::NoBrush);
    // The wide dark ring goes first and the 7-unit grey one covers its middle, so (11 - 7) / 2 = 2
    // units of edge show on each side. In the other order the grey would be shaded over.
    p.setPen(QPen(kEdge, 11));
    p.drawEllipse(QPointF(32, 32), 23, 23);
    p.setPen(QPen(QColor(0x9a, 0x9a, 0x9a), 7));
    p.drawEllipse(QPointF(32, 32), 23, 23);
}

void no_manager(QPainter& p) {
    disc(p, QColor(0x1f, 0x6f, 0xd6));
    p.setPen(Qt::NoPen);
    p.setBrush(kGlyph);
    // Centres are 14 apart and dots 10 wide, so 4 units stay clear between them.
    for (const qreal x : {18.0, 32.0, 46.0}) p.drawEllipse(QPointF(x, 32), 5, 5);
}

void manager_connected(QPainter& p) {
    disc(p, QColor(0x2a, 0x9a, 0x3c));
    p.setPen(Qt::NoPen);
    p.setBrush(kGlyph);
    p.drawEllipse(QPointF(32, 23), 8.5, 8.5);                 // head
    // QPainter takes angles in sixteenths of a degree. The upper half of the ellipse runs from y =
    // 34 down to a flat edge at 48, leaving 2.5 units below the head.
    p.drawChord(QRectF(16, 34, 32, 28), 0, 180 * 16);         // shoulders
}

void shutdown_not_allowed(QPainter& p) {
    disc(p, QColor(0x5c, 0x67, 0x7a));
    QPainterPath shackle;
    shackle.moveTo(25, 32);
    shackle.lineTo(25, 24);
    // Unlike drawArc, arcTo takes whole degrees. It starts at 180, the point (25, 24) just
    // reached, and the negative sweep goes clockwise over the top to (39, 24).
    shackle.arcTo(QRectF(25, 17, 14, 14), 180, -180);
    shackle.lineTo(39, 32);
    // Without this the disc's fill brush would still be set and would fill the shackle.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kGlyph, 5, Qt::SolidLine, Qt::FlatCap));
    p.drawPath(shackle);
    p.setPen(Qt::NoPen);
    p.setBrush(kGlyph);
    // Drawn after the shackle, whose flat ends at y = 32 disappear under the top edge at 30.
    p.drawRoundedRect(QRectF(19, 30, 26, 19), 3, 3);          // body
}

void connection_failing(QPainter& p) {
    const QPointF corners[] = {{32, 5}, {61, 57}, {3, 57}};
    p.setPen(QPen(QColor(0x4a, 0x34, 0x00), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xf5, 0xb0, 0x00));
    p.drawPolygon(corners, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x20, 0x18, 0x00));
    p.drawRoundedRect(QRectF(28.5, 20, 7, 21), 3, 3);
    p.drawEllipse(QPointF(32, 48.5), 4, 4);
}

void shutdown_scheduled(QPainter& p) {
    p.setPen(QPen(kEdge, 2));
    p.setBrush(QColor(0xd3, 0x2f, 0x2f));
    p.drawRoundedRect(QRectF(5, 5, 54, 54), 11, 11);
    p.setBrush(Qt::NoBrush);
    // The arc below starts at 128 degrees and runs 284 counter-clockwise to 52, so the 76-degree
    // opening is centred on the top.
    p.setPen(QPen(kGlyph, 6, Qt::SolidLine, Qt::RoundCap));
    // The power sign: a circle open at the top, a bar through the opening.
    p.drawArc(QRectF(17, 19, 30, 30), (90 + 38) * 16, (360 - 76) * 16);
    p.drawLine(QPointF(32, 13), QPointF(32, 32));
}

}  // namespace

QImage tray_image(TrayState state, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and whatever the shape does not cover must be
    // see-through.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // kUnits is a qreal, so 16 pixels give a scale of 0.25; an integer division would give 0.
    p.scale(size / kUnits, size / kUnits);
    switch (state) {
        case TrayState::NoSession: no_session(p); break;
        case TrayState::NoManager: no_manager(p); break;
        case TrayState::ManagerConnected: manager_connected(p); break;
        case TrayState::ShutdownNotAllowed: shutdown_not_allowed(p); break;
        case TrayState::ConnectionFailing: connection_failing(p); break;
        case TrayState::ShutdownScheduled: shutdown_scheduled(p); break;
    }
    return image;
}

QIcon tray_icon(TrayState state) {
    // Each size is drawn afresh from the shapes instead of being shrunk from one bitmap.
    QIcon icon;
    // Windows asks for 16 pixels at 100 % scaling, up to 32 at 200 %; other hosts for more.
    for (const int size : {16, 20, 24, 32, 40, 48, 64}) icon.addPixmap(QPixmap::fromImage(tray_image(state, size)));
    return icon;
}

}  // namespace vantrel
