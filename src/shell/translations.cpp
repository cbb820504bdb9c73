/*
 * Decides whether the English shell texts apply and installs translators into the application: the
 * shell's own "*_en.qm" files, and the toolkit's qtbase file together with a small translator for
 * file-icon texts. Each translator is created as a child of the application instance, so an
 * installed one lives until the application ends, and one that fails to load or install is deleted
 * at once. MessageLocaleName reads LC_ALL, then LC_MESSAGES, then LANG, and its result is the kind
 * of name InstallToolkitTranslations expects.
 */
#include "shell/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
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
    // A file that does not load or install is deleted here rather than staying as an idle child of
    // the application.
    if (translator->load(name, folder) && QCoreApplication::installTranslator(translator))
      ++installed;
    else
      delete translator;
  }
  return installed;
}

QString MessageLocaleName() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QString value = qEnvironmentVariable(var);
    if (!value.isEmpty()) return value;
  }
  return {};
}

namespace {

// Texts the toolkit asks for under a context its shipped Chinese file does not hold (the file
// dialog's "Folder" kind moved to QAbstractFileIconProvider): looked up before the toolkit's file.
class ToolkitGaps : public QTranslator {
 public:
  explicit ToolkitGaps(bool traditional) : QTranslator(QCoreApplication::instance()),
                                           traditional_(traditional) {}
  // No file is ever loaded into this translator; it reports itself as non-empty because its texts
  // come from the table below.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    // A null result lets the lookup go on to the other installed translators, including the
    // toolkit's own file.
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0 || !sourceText) return {};
    struct Text { const char* source; const char* simplified; const char* traditional; };
    static const Text texts[] = {{"Folder", "文件夹", "資料夾"},
                                 {"Drive", "驱动器", "磁碟機"},
                                 {"Unknown", "未知", "未知"},
                                 {"Alias", "替身", "替身"},
                                 {"Shortcut", "快捷方式", "捷徑"}};
    for (const Text& t : texts)
      if (qstrcmp(sourceText, t.source) == 0)
        return QString::fromUtf8(traditional_ ? t.traditional : t.simplified);
    return {};
  }

 private:
  bool traditional_;
};

}  // namespace

bool InstallToolkitTranslations(const QString& localeName, const QString& folder) {
  const QString dir =
      folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  // "zh_TW.UTF-8@x" -> "zh_TW"; Hong Kong and Macao read the traditional texts of Taiwan.
  QString name = localeName.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  if (name == QLatin1String("zh_HK") || name == QLatin1String("zh_MO"))
    name = QStringLiteral("zh_TW");
  auto* translator = new QTranslator(QCoreApplication::instance());
  // Falls back to the simplified file when the locale's own file does not load.
  if ((translator->load(QStringLiteral("qtbase_") + name, dir) ||
       translator->load(QStringLiteral("qtbase_zh_CN"), dir)) &&
      QCoreApplication::installTranslator(translator)) {
    // Installed after the toolkit's file, so it is searched before it.
    QCoreApplication::installTranslator(new ToolkitGaps(name == QLatin1String("zh_TW")));
    return true;
  }
  delete translator;
  return false;
}

}  // namespace qv::shell
