/*
 * Implements the prompt interface with standard Qt message boxes and file dialogs, each parented
 * to the widget in parent_ so that it opens over it; Confirm and Warn show the application title
 * as their caption.
 */
#include "shell/prompts.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace qv {

QString ApplicationTitle() { return QStringLiteral("Quorvia Video Converter"); }

bool TDialogPrompts::Confirm(const QString& text) {
  // OK is also the default button, so Enter confirms; any other answer, closing the box included,
  // gives false.
  return QMessageBox::warning(parent_, ApplicationTitle(), text,
                              QMessageBox::Ok | QMessageBox::Cancel,
                              QMessageBox::Ok) == QMessageBox::Ok;
}

void TDialogPrompts::Warn(const QString& text) {
  QMessageBox::warning(parent_, ApplicationTitle(), text);
}

void TDialogPrompts::Inform(const QString& caption, const QString& text) {
  QMessageBox::information(parent_, caption, text);
}

QString TDialogPrompts::OpenFile(const QString& filter) {
  // The filter lists video files; a typed name of any other file is taken as well.
  QFileDialog dialog(parent_);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter(filter);
  dialog.setOption(QFileDialog::ReadOnly, true);
  // A rejected dialog, or an accepted one with nothing selected, gives the empty string that
  // stands for Cancel.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

QString TDialogPrompts::OpenFolder() {
  return QFileDialog::getExistingDirectory(parent_);
}

}  // namespace qv
