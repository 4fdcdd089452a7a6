/*
 * Builds the small dialogs: a credentials form, a restart notice with a progress bar, a messenger
 * warning and an about box. Each constructor creates named widgets and lays them out.
 * ApplyCaptions then finds widgets by those names and gives them numbered texts, and a few labels
 * are set directly afterwards. The pictures are drawn at run time by DrawnPicture. The restart
 * notice refuses every close except the one made through CloseByOwner.
 */
#include "korvane/window/small_windows.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "korvane/window/captions.h"

#ifndef KORVANE_VERSION
// Used only when the build does not define KORVANE_VERSION; the about box shows this string.
#define KORVANE_VERSION "0.0.0"
#endif

namespace korvane {

namespace {

// The object name is what ApplyCaptions and findChild look widgets up by.
QLabel* NamedLabel(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromUtf8(name));
  return label;
}

QPushButton* NamedButton(const char* name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromUtf8(name));
  return button;
}

// A simple drawn picture: the suite draws its own images.
QPixmap DrawnPicture(int width, int height, const QColor& color, const QString& text) {
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(color);
  painter.setPen(Qt::NoPen);
  // The shape is inset 1 pixel on each side, with corners of radius 6.
  painter.drawRoundedRect(QRectF(1, 1, width - 2, height - 2), 6, 6);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  // The largest size up to a third of the height at which the whole text
  // fits between margins of a tenth of the width on either side.
  const int room = width - width / 5;
  int pixels = std::max(8, height / 3);
  for (;;) {
    font.setPixelSize(pixels);
    // At 8 pixels the loop stops even when the text is still wider than room.
    if (pixels <= 8 || QFontMetrics(font).horizontalAdvance(text) <= room) break;
    --pixels;
  }
  painter.setFont(font);
  painter.drawText(QRect(0, 0, width, height), Qt::AlignCenter, text);
  return pixmap;
}

}  // namespace

CredentialsDialog::CredentialsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmCredentials"));
  setWindowTitle(QStringLiteral("Credentials"));
  auto* gbMain = new QGroupBox(this);
  gbMain->setObjectName(QStringLiteral("gbMain"));
  auto* grid = new QGridLayout(gbMain);
  txtComputer = new QLineEdit(gbMain);
  txtComputer->setObjectName(QStringLiteral("txtComputer"));
  txtUsername = new QLineEdit(gbMain);
  txtUsername->setObjectName(QStringLiteral("txtUsername"));
  txtPassword = new QLineEdit(gbMain);
  txtPassword->setObjectName(QStringLiteral("txtPassword"));
  // The password is masked while typed.
  txtPassword->setEchoMode(QLineEdit::Password);
  grid->addWidget(NamedLabel("lblComputer", QStringLiteral("Computer"), gbMain), 0, 0);
  grid->addWidget(txtComputer, 0, 1);
  // The username, password, hint and example labels start empty and get their texts from the
  // caption table.
  grid->addWidget(NamedLabel("lblUsername", QString(), gbMain), 1, 0);
  grid->addWidget(txtUsername, 1, 1);
  grid->addWidget(NamedLabel("lblPassword", QString(), gbMain), 2, 0);
  grid->addWidget(txtPassword, 2, 1);
  grid->addWidget(NamedLabel("lblHint", QString(), gbMain), 3, 0, 1, 2);
  grid->addWidget(NamedLabel("lbldomuser", QString(), gbMain), 4, 0, 1, 2);
  grid->addWidget(NamedLabel("lblComUser", QString(), gbMain), 5, 0, 1, 2);

  auto* btnOK = NamedButton("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  auto* btnCancel = NamedButton("btnCancel", QString(), this);
  // OK accepts with no check of the fields; the caller reads the three line edits.
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbMain);
  layout->addLayout(buttons);

  // clang-format off
  static constexpr CaptionEntry kCaptions[] = {
      {"gbMain", 467, " ", " "},
      {"lblUsername", 86},
      {"lblPassword", 85},
      {"lblHint", 468},
      {"btnCancel", 1},
  };
  // clang-format on
  ApplyCaptions(this, kCaptions);
  // This label is not in the caption table, so it is set here from texts 469 and 86. The label
  // below shows "Computername\" followed by text 86.
  findChild<QLabel*>(QStringLiteral("lbldomuser"))->setText(Text(469, "", "\\") + Text(86));
  findChild<QLabel*>(QStringLiteral("lblComUser"))->setText(QStringLiteral("Computername\\") + Text(86));
}

RestartNotice::RestartNotice(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("frmCtrlService"));
  setWindowTitle(QStringLiteral("Korvane"));
  auto* imgSvc = new QLabel(this);
  imgSvc->setObjectName(QStringLiteral("imgSvc"));
  imgSvc->setPixmap(DrawnPicture(32, 32, QColor(40, 110, 190), QStringLiteral("S")));
  imgSvc->setFixedSize(32, 32);
  auto* lblHint = NamedLabel("lblHint", Text(437), this);
  lblHint->setWordWrap(true);
  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("ProgressBar"));
  // The range 0 to 100 makes the value a percentage.
  bar_->setRange(0, 100);
  bar_->setValue(0);
  auto* top = new QHBoxLayout;
  top->addWidget(imgSvc);
  top->addWidget(lblHint, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(bar_);
  // With a parent the notice is explicitly non-modal, so the owner's window stays usable.
  if (parent) setWindowModality(Qt::NonModal);
}

void RestartNotice::SetProgress(int percent) {
  bar_->setValue(percent);
  // repaint() paints at once rather than waiting for the event loop, so the bar moves even while
  // the caller keeps working.
  repaint();
  // The observer, when set, gets the same percent after the bar has been updated.
  if (progressObserver) progressObserver(percent);
}

int RestartNotice::Progress() const { return bar_->value(); }

void RestartNotice::CloseByOwner() {
  // closing_ is set before close(), so closeEvent accepts this one close.
  closing_ = true;
  close();
}

void RestartNotice::closeEvent(QCloseEvent* event) {
  // Every other close, from the title bar or the keyboard, is ignored while closing_ is false.
  if (closing_) event->accept();
  else event->ignore();
}

void RestartNotice::reject() {
  // Escape does not close the notice either.
  if (closing_) QDialog::reject();
}

WarnMessengerDialog::WarnMessengerDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmWarnMessenger"));
  setWindowTitle(QStringLiteral("Information"));
  cbWarnAgain = new QCheckBox(this);
  cbWarnAgain->setObjectName(QStringLiteral("cbWarnAgain"));
  // The box starts unchecked; its state is read from cbWarnAgain after the dialog ends.
  cbWarnAgain->setChecked(false);
  auto* btnOK = NamedButton("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(NamedLabel("lblHint1", QString(), this));
  layout->addWidget(NamedLabel("lblHint2", QString(), this));
  layout->addWidget(cbWarnAgain);
  layout->addWidget(btnOK, 0, Qt::AlignRight);
  static constexpr CaptionEntry kCaptions[] = {{"cbWarnAgain", 470}, {"lblHint1", 471}, {"lblHint2", 472}};
  ApplyCaptions(this, kCaptions);
}

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmInfo"));
  setWindowTitle(VersionText());
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("ImageLogo"));
  // The logo is drawn at 471×330 with the version in its text, so it changes with the build's
  // version.
  logo->setPixmap(DrawnPicture(471, 330, QColor(30, 80, 140), QStringLiteral("Korvane ") + VersionText()));
  logo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::HLine);
  bevel->setFrameShadow(QFrame::Sunken);
  auto* btnOK = NamedButton("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(logo);
  layout->addWidget(bevel);
  layout->addWidget(btnOK, 0, Qt::AlignRight);
  // The size leaves room around the 471×330 logo for the line and the OK button.
  resize(495, 406);
}

QString AboutBox::VersionText() { return QStringLiteral(KORVANE_VERSION); }

}  // namespace korvane
