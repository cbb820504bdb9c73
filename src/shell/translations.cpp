#include "shell/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QTranslator>

namespace qv::shell {

bool IsEnglishProfileFolder(const std::string& profileFolder) {
  std::string f = profileFolder;
  while (!f.empty() && f.back() == '/') f.pop_back();
  return f.size() >= 7 && f.compare(f.size() - 7, 7, "English") == 0;
}

int InstallTranslations(const QString& folder, bool english) {
  if (!english) return 0;
  int installed = 0;
  const QStringList files =
      QDir(folder).entryList({QStringLiteral("*_en.qm")}, QDir::Files, QDir::Name);
  for (const QString& name : files) {
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(name, folder) && QCoreApplication::installTranslator(translator))
      ++installed;
    else
      delete translator;
  }
  return installed;
}

}  // namespace qv::shell
