// The profile tree combo: a combo box whose drop-down is the two-level profile tree (groups, then
// profiles) with their icons. The drop-down is a tree of 700 x 400 pixels that opens upwards,
// indented by 38 pixels, in bold, with 35 x 35 icons.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QPointer>
#include <vector>

#include "profiles/profiletree.h"

class QTreeWidget;
class QTreeWidgetItem;

// (Spelled out: the translation tools read classic namespace blocks.)
namespace qv {
namespace shell {

class TProfileTreeCombo : public QComboBox {
  Q_OBJECT
 public:
  static constexpr int kPopupWidth = 700;
  static constexpr int kPopupHeight = 400;
  static constexpr int kIndent = 38;
  static constexpr int kIconSize = 35;

  explicit TProfileTreeCombo(QWidget* parent = nullptr);
  ~TProfileTreeCombo() override;

  // Copies every node of `tree` with its text, icon (by its index into `icons`) and data. The
  // tree must outlive the combo's nodes. Nothing is selected afterwards.
  void LoadTree(const TProfileTree& tree, const std::vector<QIcon>& icons);
  void ClearTree();

  // Nodes in absolute order (each group followed by its profiles).
  int NodeCount() const { return static_cast<int>(nodes_.size()); }
  QTreeWidgetItem* Node(int absoluteIndex) const;
  int AbsoluteIndex(const QTreeWidgetItem* node) const;
  static int Level(const QTreeWidgetItem* node);
  static const TProfileNode* NodeData(const QTreeWidgetItem* node);

  // The selected node, or null.
  QTreeWidgetItem* Selected() const { return selected_; }
  // The text of the selected node (empty when none), as the combo shows it.
  QString Text() const;
  // Selects `node` (null: nothing). Emits Changed when the shown text changes.
  void Select(QTreeWidgetItem* node);
  // Selects the first node, in absolute order, whose text equals `text` exactly. False (and
  // nothing changed) when none does.
  bool SelectText(const QString& text);

  // The face shows a profile in two lines: its name, and below it its description in the plain
  // font. A group shows its text alone.
  struct TFaceLines {
    QString first, second;
  };
  TFaceLines FaceLines() const;
  // Where the face's text goes, and the font of a line: the combo's own (bold) for the first,
  // the plain one a little smaller for the second, smaller still (down to 7 points) where that
  // is what makes `text` fit `width`.
  QRect FaceTextRect() const;
  QFont FaceFont(bool first, const QString& text, int width) const;

  void showPopup() override;
  void hidePopup() override;
  // The drop-down tree, for tests and for keyboard use.
  QTreeWidget* PopupTree() const { return tree_; }

 signals:
  // The selection's text changed (by the user, by the program or by a task row).
  void Changed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void pickFromPopup(QTreeWidgetItem* item);

  QTreeWidget* tree_;  // the drop-down, a top-level pop-up owned by this combo
  std::vector<QTreeWidgetItem*> nodes_;
  QTreeWidgetItem* selected_ = nullptr;
};

}  // namespace shell
}  // namespace qv
