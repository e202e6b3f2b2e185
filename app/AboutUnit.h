// The "About" window: the product picture, name and version, the system
// requirements, and a link to the maker's web page. Modal; "Ok" ends it with
// 1, the close box (or Escape) with 2.
#pragma once
#include <QDialog>
#include <QLabel>
#include <QUrl>
#include <functional>

class QPushButton;
class TGradientPanel;

// A label that reports a left click (the maker's link).
class TLinkLabel : public QLabel {
public:
  using QLabel::QLabel;
  std::function<void()> OnClick;

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TAboutBox : public QDialog {
  Q_OBJECT
public:
  explicit TAboutBox(QWidget* parent = nullptr);

  TGradientPanel* Background;
  QWidget* Panel1;
  QLabel* ProgramIcon;
  QLabel* ProductName;
  QLabel* Version;
  QLabel* Label1;
  QLabel* Label2;
  TLinkLabel* Label4;
  QPushButton* bt_AcceptText;

  void bt_AcceptTextClick();
  // Opens the maker's page in the user's browser: the constant address only,
  // never the label's text, and no shell.
  void Label4Click();
  // The maker's web page (set at build time, https).
  static QUrl MakerUrl();

  // The close box and Escape: the cancel result, 2.
  void reject() override;
};

extern TAboutBox* AboutBox;
