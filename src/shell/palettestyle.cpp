/*
 * Rewrites a style sheet drawn for a light palette into dark colours and keeps the application's
 * sheet in step with its palette. PaletteStyleSheet walks the sheet brace block by brace block;
 * darkBlock maps each six-digit hex colour of a block's declarations through darkened, leaving
 * accents and protected text colours. PaletteWatcher applies the result when created and again on
 * every application palette change.
 */
#include "shell/palettestyle.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QRegularExpression>

namespace qv::shell {

namespace {

bool isAccent(const QColor& c) {
  return c.hslSaturationF() > 0.45 && c.lightnessF() > 0.3 && c.lightnessF() < 0.7;
}

// Lightness turned round into the dark range: white becomes the darkest background, dark text
// a light one.
QColor darkened(const QColor& c) {
  if (isAccent(c)) return c;
  // Lightness is mirrored into 0.09 to 0.91: white (1.0) becomes 0.09, black (0.0) becomes 0.91,
  // and 0.5 stays 0.5; saturation drops to 60 percent.
  const float l = 0.09f + (1.0f - c.lightnessF()) * 0.82f;
  // Qt reports hue -1 for greys, which is clamped to 0.
  return QColor::fromHslF(c.hslHueF() < 0 ? 0 : c.hslHueF(), c.hslSaturationF() * 0.6f, l);
}

const QRegularExpression& hexColour() {
  // The word boundary keeps the pattern off eight-digit colours such as #aabbccdd, since the
  // seventh digit is a word character; three-digit colours never match.
  static const QRegularExpression re(QStringLiteral("#[0-9a-fA-F]{6}\\b"));
  return re;
}

// One rule's declarations: the text colour on an accent background stays as it is.
QString darkBlock(const QString& block) {
  bool accentBackground = false;
  static const QRegularExpression background(
      QStringLiteral("background(?:-color)?\\s*:\\s*(#[0-9a-fA-F]{6})"));
  // The whole block is scanned first, so a background declared after color still protects it.
  for (auto it = background.globalMatch(block); it.hasNext();)
    if (isAccent(QColor(it.next().captured(1)))) accentBackground = true;
  QString out;
  // The split keeps empty pieces, so a block ending in ';' is rejoined with its final ';'.
  for (const QString& decl : block.split(QLatin1Char(';'))) {
    const QString name = decl.section(QLatin1Char(':'), 0, 0).trimmed();
    const bool keep = name == QLatin1String("selection-color") ||
                      (accentBackground && name == QLatin1String("color"));
    QString d = decl;
    if (!keep) {
      QString mapped;
      qsizetype from = 0;
      for (auto it = hexColour().globalMatch(d); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // The declaration is rebuilt from the text between matches plus each mapped colour, then
        // the tail after the last match.
        mapped += d.mid(from, m.capturedStart() - from);
        mapped += darkened(QColor(m.captured())).name();
        from = m.capturedEnd();
      }
      d = mapped + d.mid(from);
    }
    if (!out.isEmpty()) out += QLatin1Char(';');
    out += d;
  }
  return out;
}

class PaletteWatcher : public QObject {
 public:
  PaletteWatcher(QApplication& app, QString sheet) : QObject(&app), app_(app), sheet_(std::move(sheet)) {
    apply();
    app.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The base filter returns false, so the event still reaches the application after the sheet is
    // updated.
    if (watched == &app_ && event->type() == QEvent::ApplicationPaletteChange) apply();
    return QObject::eventFilter(watched, event);
  }

 private:
  void apply() {
    const QString sheet = PaletteStyleSheet(sheet_, app_.palette());
    // setStyleSheet repolishes every widget, so it is skipped when the computed sheet is
    // unchanged.
    if (sheet != app_.styleSheet()) app_.setStyleSheet(sheet);
  }
  QApplication& app_;
  const QString sheet_;
};

}  // namespace

bool IsDarkPalette(const QPalette& palette) {
  // Dark means the window background is less light than its text.
  return palette.color(QPalette::Window).lightnessF() <
         palette.color(QPalette::WindowText).lightnessF();
}

QString PaletteStyleSheet(const QString& sheet, const QPalette& palette) {
  if (!IsDarkPalette(palette)) return sheet;
  QString out;
  qsizetype pos = 0;
  while (pos < sheet.size()) {
    const qsizetype open = sheet.indexOf(QLatin1Char('{'), pos);
    const qsizetype close = open < 0 ? -1 : sheet.indexOf(QLatin1Char('}'), open);
    // Text after the last complete block, or an unclosed one, is copied unchanged.
    if (open < 0 || close < 0) {
      out += sheet.mid(pos);
      break;
    }
    out += sheet.mid(pos, open + 1 - pos);
    out += darkBlock(sheet.mid(open + 1, close - open - 1));
    out += QLatin1Char('}');
    pos = close + 1;
  }
  return out;
}

QObject* InstallPaletteStyleSheet(QApplication& app, const QString& sheet) {
  return new PaletteWatcher(app, sheet);
}

}  // namespace qv::shell
