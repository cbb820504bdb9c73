// The window's style sheet in the colours of the system palette: the sheet is drawn for a light
// palette; under a dark one (a window colour darker than its text) every colour of it is turned
// round in lightness, its hue and saturation kept, so that a dark desktop gets a dark window that
// reads as well. Accent colours (strong hues of middle lightness, such as the selection's) and
// the text drawn on them stay as they are. GUI thread.
#pragma once

#include <QPalette>
#include <QString>

class QApplication;
class QObject;

namespace qv::shell {

// Whether a palette is a dark one.
bool IsDarkPalette(const QPalette& palette);
// The style sheet `sheet` for `palette`: `sheet` itself for a light palette.
QString PaletteStyleSheet(const QString& sheet, const QPalette& palette);
// Gives the application `sheet` for its palette now and again whenever the palette changes, for
// as long as the returned watcher (a child of the application) lives.
QObject* InstallPaletteStyleSheet(QApplication& app, const QString& sheet);

}  // namespace qv::shell
