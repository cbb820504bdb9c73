// The program's own pictures, drawn at run time so that they stay sharp at any size.
#pragma once

#include <QIcon>
#include <QRectF>

class QPainter;

namespace qv::shell {

enum class TActionGlyph { AddFile, AddFolder, Remove, Start, Pause, Stop, Settings };

QIcon ActionIcon(TActionGlyph glyph);
// The program's icon: a film frame with a conversion arrow.
QIcon AppIcon();
// The program's icon drawn into a square of `size` at the painter's origin (the installed icon
// files are made from it at build time).
void DrawAppIcon(QPainter& p, qreal size);
// The film frame of the program's icon inside `box`.
void DrawFilmGlyph(QPainter& p, const QRectF& box);

}  // namespace qv::shell
