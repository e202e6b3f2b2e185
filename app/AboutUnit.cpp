/*
 * Builds a fixed-size dialog wholly in code, at absolute pixel positions and without layouts. The
 * gradient lies at the back, the raised frame over it holds the picture and the texts, and the
 * button sits on the dialog itself below the frame. Input leaves by three paths: the link label's
 * callback reaches Label4Click, which opens MakerUrl; the button ends the dialog with 1; reject
 * ends it with 2.
 */
#include "app/AboutUnit.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include "app/MainUnit.h"
#include "app/SplashUnit.h"

// The maker's page comes from the build (CMake's LUMARIS_MAKER_URL).
#ifndef LUMARIS_MAKER_URL
#error "LUMARIS_MAKER_URL is not defined"
#endif

TAboutBox* AboutBox = nullptr;

// A click counts when the left button comes up inside the label, so dragging off before letting go
// cancels it. OnClick is tested because calling an empty std::function throws.
void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick();
}

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("AboutBox");
  setWindowTitle(QStringLiteral("About"));
  setFixedSize(534, 521);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ColorToQColor(0xEAEAEA));
  setPalette(pal);
  setAutoFillBackground(true);

  // The vertical gradient from white to $FFEBBF behind everything.
  Background = new TGradientPanel(this);
  Background->setObjectName("Background");
  Background->StartColor = clWhite;
  Background->EndColor = 0xFFEBBF;
  Background->Steps = 120;
  // rect() is already 534 x 521 because setFixedSize ran first; with no layout, the panel would
  // not follow a later change of size.
  Background->setGeometry(rect());

  // Made after Background, so it stacks above that sibling.
  auto* frame = new QFrame(this);
  frame->setObjectName("Panel1");
  frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  frame->setGeometry(8, 8, 518, 464);
  Panel1 = frame;

  ProgramIcon = new QLabel(Panel1);
  ProgramIcon->setObjectName("ProgramIcon");
  ProgramIcon->setGeometry(10, 10, 220, 444);
  ProgramIcon->setAlignment(Qt::AlignCenter);
  // The picture stretched proportionally and centred.
  ProgramIcon->setPixmap(QPixmap::fromImage(
      ProductPicture().scaled(ProgramIcon->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));

  auto label = [this](const char* name, const QString& text, int y, int h) {
    auto* l = new QLabel(text, Panel1);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(244, y, 262, h);
    l->setWordWrap(true);
    return l;
  };
  ProductName = label("ProductName", QStringLiteral("Lumaris"), 24, 34);
  // font() gives a copy, so the change has to be handed back through setFont.
  QFont big = ProductName->font();
  big.setBold(true);
  big.setPixelSize(26);
  ProductName->setFont(big);
  Version = label("Version", QStringLiteral("Version 1.0"), 62, 20);
  Label1 = label("Label1",
                 QStringLiteral("Minimum System Requirements:\n\nPC with: \nCPU 2.0 GHz, \n1 Gb of memory, \n"
                                "video card,\nLinux, 64-bit\n(Debian 12 and later, X11 or Wayland desktop)."),
                 100, 170);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label2 = label("Label2", QStringLiteral("More software Norwend:"), 300, 20);
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);

  Label4 = new TLinkLabel(QStringLiteral("Norwend, ") + MakerUrl().toString(), Panel1);
  Label4->setObjectName("Label4");
  Label4->setGeometry(244, 324, 262, 40);
  Label4->setWordWrap(true);
  Label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label4->setStyleSheet(QStringLiteral("color: blue; text-decoration: underline; background: transparent;"));
  Label4->setCursor(Qt::PointingHandCursor);
  // Plain text keeps QLabel from reading the address as markup.
  Label4->setTextFormat(Qt::PlainText);
  Label4->OnClick = [this] { Label4Click(); };

  bt_AcceptText = new QPushButton(QStringLiteral("Ok"), this);
  bt_AcceptText->setObjectName("bt_AcceptText");
  bt_AcceptText->setGeometry(229, 485, 75, 25);
  bt_AcceptText->setDefault(true);
  connect(bt_AcceptText, &QPushButton::clicked, this, [this] { bt_AcceptTextClick(); });

  // On a free 1920 x 1080 area at the origin the centres are (959, 539) and (266, 260), so the
  // window goes to (693, 279).
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

void TAboutBox::bt_AcceptTextClick() { done(1); }

// QDialog's own reject would end with 0.
void TAboutBox::reject() { done(2); }

QUrl TAboutBox::MakerUrl() { return QUrl(QStringLiteral(LUMARIS_MAKER_URL)); }

void TAboutBox::Label4Click() { QDesktopServices::openUrl(MakerUrl()); }
