/*
 * Draws the program's pictures with QPainter at run time. Each action glyph is a gradient disc in
 * the action's colour with a white shape on it; the program icon is a film frame with an arrow.
 * ActionIcon renders every glyph at several pixel sizes, each as an enabled and a grey disabled
 * pixmap, so QIcon can pick the nearest size for each state. Shapes are measured in tenths of the
 * side around the centre, so one drawing serves every size.
 */
#include "shell/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace qv::shell {

namespace {

QColor glyphColor(TActionGlyph g) {
  switch (g) {
    case TActionGlyph::AddFile:
    case TActionGlyph::AddFolder:
      return QColor(0x2f, 0x80, 0xed);
    case TActionGlyph::Remove:
      return QColor(0xe0, 0x56, 0x4b);
    case TActionGlyph::Start:
      return QColor(0x27, 0xae, 0x60);
    case TActionGlyph::Pause:
      return QColor(0xf2, 0x99, 0x1c);
    case TActionGlyph::Stop:
      return QColor(0xc0, 0x39, 0x2b);
    case TActionGlyph::Settings:
      return QColor(0x5d, 0x6d, 0x7e);
  }
  // Reached only for a value outside the listed enumerators.
  return Qt::gray;
}

void drawGlyph(QPainter& p, TActionGlyph g, qreal s, bool enabled) {
  p.setRenderHint(QPainter::Antialiasing);
  QColor base = glyphColor(g);
  // Every disabled glyph shares this grey disc; only the white shape still tells them apart.
  if (!enabled) base = QColor(0xb9, 0xc0, 0xca);
  QLinearGradient grad(0, 0, 0, s);
  grad.setColorAt(0, base.lighter(118));
  grad.setColorAt(1, base.darker(108));
  p.setPen(Qt::NoPen);
  p.setBrush(grad);
  // The disc is inset by 4% of the side on every edge, so its antialiased rim stays inside the
  // pixmap.
  const QRectF disc(s * 0.04, s * 0.04, s * 0.92, s * 0.92);
  p.drawEllipse(disc);
  p.setBrush(Qt::white);
  // For example, at size 26: c = 13 and u = 2.6, so each bar of the plus sign is 3.12 px thick and
  // 14.56 px long.
  const qreal c = s / 2, u = s / 10;
  switch (g) {
    case TActionGlyph::AddFile:
      p.drawRoundedRect(QRectF(c - 0.6 * u, c - 2.8 * u, 1.2 * u, 5.6 * u), 0.4 * u, 0.4 * u);
      p.drawRoundedRect(QRectF(c - 2.8 * u, c - 0.6 * u, 5.6 * u, 1.2 * u), 0.4 * u, 0.4 * u);
      break;
    case TActionGlyph::AddFolder: {
      QPainterPath path;
      path.addRoundedRect(QRectF(c - 3 * u, c - 1.8 * u, 6 * u, 4.2 * u), 0.5 * u, 0.5 * u);
      path.addRoundedRect(QRectF(c - 3 * u, c - 2.6 * u, 2.6 * u, 1.4 * u), 0.4 * u, 0.4 * u);
      // The body and tab overlap. Without simplified() the path's default odd-even fill would
      // leave the overlap as a hole.
      p.drawPath(path.simplified());
      break;
    }
    case TActionGlyph::Remove:
      p.drawRoundedRect(QRectF(c - 2.8 * u, c - 0.6 * u, 5.6 * u, 1.2 * u), 0.4 * u, 0.4 * u);
      break;
    case TActionGlyph::Start: {
      QPainterPath tri;
      tri.moveTo(c - 1.5 * u, c - 2.6 * u);
      tri.lineTo(c + 2.7 * u, c);
      tri.lineTo(c - 1.5 * u, c + 2.6 * u);
      tri.closeSubpath();
      p.drawPath(tri);
      break;
    }
    case TActionGlyph::Pause:
      p.drawRoundedRect(QRectF(c - 2.2 * u, c - 2.5 * u, 1.5 * u, 5 * u), 0.3 * u, 0.3 * u);
      p.drawRoundedRect(QRectF(c + 0.7 * u, c - 2.5 * u, 1.5 * u, 5 * u), 0.3 * u, 0.3 * u);
      break;
    case TActionGlyph::Stop:
      p.drawRoundedRect(QRectF(c - 2.2 * u, c - 2.2 * u, 4.4 * u, 4.4 * u), 0.5 * u, 0.5 * u);
      break;
    case TActionGlyph::Settings: {
      QPainterPath gear;
      // There are eight teeth, one every 45°. Each tooth runs from 3.2u to 1.6u from the centre
      // and reaches into the 2.1u body, and simplified() unites them.
      for (int i = 0; i < 8; ++i) {
        const qreal a = i * M_PI / 4;
        QRectF tooth(-0.7 * u, -3.2 * u, 1.4 * u, 1.6 * u);
        QTransform t;
        t.translate(c, c);
        t.rotateRadians(a);
        gear.addPolygon(t.map(QPolygonF(tooth)));
      }
      gear.addEllipse(QPointF(c, c), 2.1 * u, 2.1 * u);
      p.drawPath(gear.simplified());
      // The hub is punched out in the disc's base colour.
      p.setBrush(base);
      p.drawEllipse(QPointF(c, c), 0.9 * u, 0.9 * u);
      break;
    }
  }
}

QPixmap glyphPixmap(TActionGlyph g, int size, bool enabled) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  drawGlyph(p, g, size, enabled);
  return pm;
}

}  // namespace

QIcon ActionIcon(TActionGlyph glyph) {
  QIcon icon;
  // The sizes include 26, the main toolbar's icon size, so that size is drawn directly rather than
  // scaled.
  for (int size : {16, 24, 26, 32, 48}) {
    icon.addPixmap(glyphPixmap(glyph, size, true), QIcon::Normal);
    icon.addPixmap(glyphPixmap(glyph, size, false), QIcon::Disabled);
  }
  return icon;
}

void DrawFilmGlyph(QPainter& p, const QRectF& box) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = box.width(), h = box.height();
  QLinearGradient grad(box.topLeft(), box.bottomLeft());
  grad.setColorAt(0, QColor(0x4a, 0x90, 0xe2));
  grad.setColorAt(1, QColor(0x2b, 0x5f, 0xc4));
  p.setPen(Qt::NoPen);
  p.setBrush(grad);
  p.drawRoundedRect(box, w * 0.12, w * 0.12);
  // Perforations along both edges.
  p.setBrush(QColor(255, 255, 255, 210));
  const qreal hole = h * 0.11;
  for (int i = 0; i < 5; ++i) {
    // Five holes are spread so the last one ends at 88% of the width. For an 80×64 box, hole =
    // 7.04 and step = (60.8 − 7.04)/4 = 13.44, starting 9.6 in.
    const qreal x = box.left() + w * 0.12 + i * (w * 0.76 - hole) / 4;
    p.drawRoundedRect(QRectF(x, box.top() + h * 0.07, hole, hole), hole * 0.25, hole * 0.25);
    p.drawRoundedRect(QRectF(x, box.bottom() - h * 0.07 - hole, hole, hole), hole * 0.25,
                      hole * 0.25);
  }
  // The conversion arrow in the frame.
  const QPointF c = box.center();
  QPainterPath arrow;
  // The shaft runs from −0.24w to +0.06w at ±0.07h, and the head widens to ±0.19h with its tip at
  // +0.26w.
  arrow.moveTo(c.x() - w * 0.24, c.y() - h * 0.07);
  arrow.lineTo(c.x() + w * 0.06, c.y() - h * 0.07);
  arrow.lineTo(c.x() + w * 0.06, c.y() - h * 0.19);
  arrow.lineTo(c.x() + w * 0.26, c.y());
  arrow.lineTo(c.x() + w * 0.06, c.y() + h * 0.19);
  arrow.lineTo(c.x() + w * 0.06, c.y() + h * 0.07);
  arrow.lineTo(c.x() - w * 0.24, c.y() + h * 0.07);
  arrow.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(arrow);
  p.restore();
}

void DrawAppIcon(QPainter& p, qreal size) {
  // The frame is 92% of the side wide and 72% tall, centred with 14% above and below.
  DrawFilmGlyph(p, QRectF(size * 0.04, size * 0.14, size * 0.92, size * 0.72));
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    DrawAppIcon(p, size);
    // The painting is finished before the pixmap is handed to the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace qv::shell
