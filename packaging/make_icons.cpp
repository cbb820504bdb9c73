// Build tool: writes the program's own icon (the one the window draws) as the icon theme files of
// an installed copy: hicolor/NxN/apps/NAME.png for every size of the theme, and
// hicolor/scalable/apps/NAME.svg.
//
// usage: qv-make-icons OUTPUT_FOLDER NAME
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <cstdio>

#include "shell/icons.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv-make-icons OUTPUT_FOLDER NAME\n");
    return 2;
  }
  // No display is needed: the icon is drawn into images.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor/");
  const QString name = QString::fromLocal8Bit(argv[2]);

  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString folder = out + QStringLiteral("%1x%1/apps/").arg(size);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    qv::shell::DrawAppIcon(p, size);
    p.end();
    if (!QDir().mkpath(folder) || !image.save(folder + name + QStringLiteral(".png"), "PNG")) {
      std::fprintf(stderr, "qv-make-icons: cannot write %s\n", qPrintable(folder + name));
      return 1;
    }
  }

  const QString folder = out + QStringLiteral("scalable/apps/");
  const QString file = folder + name + QStringLiteral(".svg");
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "qv-make-icons: cannot make %s\n", qPrintable(folder));
    return 1;
  }
  QBuffer buffer;
  QSvgGenerator svg;
  svg.setOutputDevice(&buffer);
  svg.setSize(QSize(256, 256));
  svg.setViewBox(QRect(0, 0, 256, 256));
  svg.setTitle(QStringLiteral("Quorvia Video Converter"));
  svg.setDescription(QStringLiteral("The program's icon"));
  QPainter p;
  if (!p.begin(&svg)) {
    std::fprintf(stderr, "qv-make-icons: cannot draw the scalable icon\n");
    return 1;
  }
  qv::shell::DrawAppIcon(p, 256);
  p.end();
  // The size in pixels, as icon themes give it (the generator writes millimetres).
  QString text = QString::fromUtf8(buffer.data());
  text.replace(QRegularExpression(QStringLiteral("<svg width=\"[^\"]*\" height=\"[^\"]*\"")),
               QStringLiteral("<svg width=\"256\" height=\"256\""));
  QFile svgFile(file);
  if (!svgFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      svgFile.write(text.toUtf8()) < 0) {
    std::fprintf(stderr, "qv-make-icons: cannot write %s\n", qPrintable(file));
    return 1;
  }
  return 0;
}
