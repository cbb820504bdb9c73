/*
 * Provides a combo box for picking a preset from a two-level tree of groups and their profiles,
 * shown in a separate QTreeWidget popup. LoadTree builds the tree items and records each one in
 * nodes_ in tree order. Select keeps the combo's only entry in step with the chosen item and emits
 * Changed when the shown text changes. paintEvent draws the face itself: the icon, then either one
 * line or, for a profile with data, its name over its description. The popup opens above the
 * combo, and clicking, activating or pressing Enter on an item in it selects that item; the arrow
 * keys step through nodes_.
 */
#include "shell/profiletreecombo.h"

#include <QApplication>
#include <algorithm>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTreeWidget>

namespace qv::shell {

namespace {
constexpr int kLevelRole = Qt::UserRole + 1;
constexpr int kDataRole = Qt::UserRole + 2;
}  // namespace

// tree_ is created without a parent, because it is a separate popup window; the destructor deletes
// it.
TProfileTreeCombo::TProfileTreeCombo(QWidget* parent) : QComboBox(parent), tree_(new QTreeWidget) {
  setObjectName(QStringLiteral("TreeComProfiles"));
  setIconSize(QSize(28, 28));
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(20);

  tree_->setObjectName(QStringLiteral("ProfileTreePopup"));
  tree_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setIndentation(kIndent);
  tree_->setIconSize(QSize(kIconSize, kIconSize));
  tree_->setUniformRowHeights(true);
  tree_->setRootIsDecorated(true);
  // A double-click activates the item instead, so it selects the item rather than folding a group.
  tree_->setExpandsOnDoubleClick(false);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont bold = tree_->font();
  bold.setBold(true);
  tree_->setFont(bold);
  tree_->resize(kPopupWidth, kPopupHeight);
  // The filter catches Escape and Enter while the popup has focus.
  tree_->installEventFilter(this);
  connect(tree_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item, int) { pickFromPopup(item); });
  connect(tree_, &QTreeWidget::itemActivated, this,
          [this](QTreeWidgetItem* item, int) { pickFromPopup(item); });
}

TProfileTreeCombo::~TProfileTreeCombo() { delete tree_; }

void TProfileTreeCombo::LoadTree(const TProfileTree& tree, const std::vector<QIcon>& icons) {
  // If something was selected, clearing the old tree emits Changed with an empty text.
  ClearTree();
  auto iconOf = [&](int index) {
    return index >= 0 && index < static_cast<int>(icons.size()) ? icons[size_t(index)] : QIcon();
  };
  auto setup = [&](QTreeWidgetItem* item, const TProfileNode& node, int level) {
    item->setText(0, QString::fromStdString(node.Text));
    item->setIcon(0, iconOf(node.ImageIndex));
    item->setData(0, kLevelRole, level);
    // The stored pointer refers into the tree passed to LoadTree, so NodeData is usable only while
    // that tree's nodes stay where they are.
    item->setData(0, kDataRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(&node)));
    // nodes_ follows tree order. For groups A (a1, a2) and B (b1), the indices run A 0, a1 1, a2
    // 2, B 3, b1 4.
    nodes_.push_back(item);
  };
  for (const TProfileNode& group : tree.Groups()) {
    auto* g = new QTreeWidgetItem(tree_);
    setup(g, group, 0);
    for (const TProfileNode& profile : group.Children) setup(new QTreeWidgetItem(g), profile, 1);
  }
}

void TProfileTreeCombo::ClearTree() {
  Select(nullptr);
  nodes_.clear();
  tree_->clear();
}

// Out-of-range indices give null, so stepping past either end selects nothing.
QTreeWidgetItem* TProfileTreeCombo::Node(int absoluteIndex) const {
  return absoluteIndex >= 0 && absoluteIndex < NodeCount() ? nodes_[size_t(absoluteIndex)]
                                                           : nullptr;
}

// A linear search that returns -1 for null or an unknown item. With nothing selected, Down
// therefore reaches index 0.
int TProfileTreeCombo::AbsoluteIndex(const QTreeWidgetItem* node) const {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i] == node) return static_cast<int>(i);
  return -1;
}

int TProfileTreeCombo::Level(const QTreeWidgetItem* node) {
  return node ? node->data(0, kLevelRole).toInt() : -1;
}

const TProfileNode* TProfileTreeCombo::NodeData(const QTreeWidgetItem* node) {
  return node ? reinterpret_cast<const TProfileNode*>(node->data(0, kDataRole).value<quintptr>())
              : nullptr;
}

QString TProfileTreeCombo::Text() const { return selected_ ? selected_->text(0) : QString(); }

void TProfileTreeCombo::Select(QTreeWidgetItem* node) {
  const QString before = Text();
  selected_ = node;
  // The face of the combo is a single entry mirroring the selected node.
  {
    // The blocker keeps clear() and addItem() from emitting the combo's own index signals.
    const QSignalBlocker block(this);
    clear();
    if (node) {
      addItem(node->icon(0), node->text(0));
      setCurrentIndex(0);
      tree_->setCurrentItem(node);
    }
  }
  setToolTip(Text().isEmpty() ? tr("请选择预置方案") : Text());
  // Changed depends on the text only, so switching to a different node with the same text stays
  // silent.
  if (Text() != before) emit Changed();
}

bool TProfileTreeCombo::SelectText(const QString& text) {
  // The first node in tree order with that text wins, and a group can match as well.
  for (QTreeWidgetItem* node : nodes_)
    if (node->text(0) == text) {
      Select(node);
      return true;
    }
  return false;
}

TProfileTreeCombo::TFaceLines TProfileTreeCombo::FaceLines() const {
  if (!selected_) return {};
  const TProfileNode* node = NodeData(selected_);
  // Groups, and profiles without data, show just their item text on one line.
  if (Level(selected_) != 1 || !node || !node->Data) return {selected_->text(0), {}};
  return {QString::fromStdString(node->Data->Name), QString::fromStdString(node->Data->Desc)};
}

QRect TProfileTreeCombo::FaceTextRect() const {
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  // The icon stands at the left of the field, the text beside it.
  field.setLeft(field.left() + iconSize().width() + 6);
  return field;
}

QFont TProfileTreeCombo::FaceFont(bool first, const QString& text, int width) const {
  QFont f = font();
  // The second line is drawn plain at 90 percent of the size. It then shrinks in 0.25-point steps
  // until it fits or reaches 7 points, so 9 points becomes 8.1, then 7.85, 7.6 and so on.
  if (!first) {
    f.setBold(false);
    f.setPointSizeF(f.pointSizeF() * 0.9);
  }
  constexpr qreal kSmallest = 7.0;
  while (f.pointSizeF() > kSmallest && QFontMetrics(f).horizontalAdvance(text) > width)
    f.setPointSizeF(std::max(kSmallest, f.pointSizeF() - 0.25));
  return f;
}

void TProfileTreeCombo::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  const QIcon icon = opt.currentIcon;
  // Text and icon are removed from the option, so the style draws only the frame and the arrow.
  opt.currentText.clear();
  opt.currentIcon = QIcon();
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  if (!selected_) return;

  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  const QSize iconSz = iconSize();
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  icon.paint(&painter,
             QRect(QPoint(field.left(), field.center().y() - iconSz.height() / 2 + 1), iconSz),
             Qt::AlignCenter, mode);
  const QRect text = FaceTextRect();
  const TFaceLines lines = FaceLines();
  const QColor colour =
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
  // A text wider than the face (none of the shipped ones) ends in "...", the tip has it whole.
  auto draw = [&](const QString& s, bool first, const QRect& r, const QColor& c) {
    const QFont f = FaceFont(first, s, r.width());
    painter.setFont(f);
    painter.setPen(c);
    painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(f).elidedText(s, Qt::ElideRight, r.width()));
  };
  if (lines.second.isEmpty()) {
    draw(lines.first, true, text, colour);
    return;
  }
  // An odd height gives the extra pixel to the second line; a height of 29 splits into 14 and 15.
  const int half = text.height() / 2;
  draw(lines.first, true, QRect(text.left(), text.top(), text.width(), half), colour);
  QColor soft = colour;
  // The description is drawn translucent only when enabled; the disabled colour is used as it is.
  soft.setAlpha(isEnabled() ? 190 : 255);
  draw(lines.second, false,
       QRect(text.left(), text.top() + half, text.width(), text.height() - half), soft);
}

void TProfileTreeCombo::showPopup() {
  if (nodes_.empty()) return;
  // Only the selected node's group is left expanded.
  tree_->collapseAll();
  if (selected_) {
    if (selected_->parent()) selected_->parent()->setExpanded(true);
    tree_->setCurrentItem(selected_);
    tree_->scrollToItem(selected_, QAbstractItemView::PositionAtCenter);
  }
  // Opens upwards from the combo's top edge, kept on the screen.
  QPoint topLeft = mapToGlobal(QPoint(0, 0));
  QRect popup(topLeft.x(), topLeft.y() - kPopupHeight, kPopupWidth, kPopupHeight);
  if (const QScreen* screen = this->screen()) {
    const QRect avail = screen->availableGeometry();
    // When there is no room above, the popup opens below the combo's bottom edge instead.
    if (popup.top() < avail.top()) popup.moveTop(mapToGlobal(QPoint(0, height())).y());
    if (popup.right() > avail.right()) popup.moveRight(avail.right());
    if (popup.left() < avail.left()) popup.moveLeft(avail.left());
  }
  tree_->setGeometry(popup);
  tree_->show();
  tree_->setFocus();
}

void TProfileTreeCombo::hidePopup() {
  tree_->hide();
  QComboBox::hidePopup();
}

void TProfileTreeCombo::pickFromPopup(QTreeWidgetItem* item) {
  hidePopup();
  // Any clicked item is selected, including a group heading.
  if (item) Select(item);
}

void TProfileTreeCombo::keyPressEvent(QKeyEvent* event) {
  // Up and down walk the nodes in tree order, as in the drop-down.
  if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
    // Alt with Up or Down opens the popup instead of stepping.
    if (event->modifiers() & Qt::AltModifier) {
      showPopup();
      return;
    }
    const int step = event->key() == Qt::Key_Down ? 1 : -1;
    if (QTreeWidgetItem* next = Node(AbsoluteIndex(selected_) + step)) Select(next);
    return;
  }
  if (event->key() == Qt::Key_F4 || event->key() == Qt::Key_Space) {
    showPopup();
    return;
  }
  QComboBox::keyPressEvent(event);
}

// The wheel is ignored, so the event goes to the parent and does not change the selection.
void TProfileTreeCombo::wheelEvent(QWheelEvent* event) { event->ignore(); }

bool TProfileTreeCombo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
      hidePopup();
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      pickFromPopup(tree_->currentItem());
      return true;
    }
  }
  return QComboBox::eventFilter(watched, event);
}

}  // namespace qv::shell
