// The About window and the shared product picture, offscreen: the control
// table, the link (through a URL handler, no process started), the two ways
// of closing it, its background, the splash's picture, and the user flow
// from the main window's "About" button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app/AboutUnit.h"
#include "app/MainUnit.h"
#include "app/SplashUnit.h"
#include "startup/iestartup.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

// Records the addresses the desktop services are asked to open.
class TUrlRecorder : public QObject {
  Q_OBJECT
public:
  // Addresses in the order they arrive. The tests check the count first, so a second opening
  // counts as a failure just as a missing one does.
  std::vector<QUrl> urls;
public slots:
  // Has to be a slot: QDesktopServices finds its handler by the method name given as a string,
  // through the meta-object that Q_OBJECT and the moc include provide.
  void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

// URL handlers are global to the process and refer to the recorder without owning it, so the
// destructor removes them before the member recorder is destroyed.
struct TUrlScope {
  TUrlRecorder recorder;
  // Both schemes are taken, so an http address would also be recorded instead of starting a
  // browser.
  TUrlScope() {
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    QDesktopServices::setUrlHandler("http", &recorder, "open");
  }
  ~TUrlScope() {
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
  }
};

// Queue this before exec() or the click that opens the box, since exec() blocks and the zero timer
// fires inside its loop. While no About box is the active modal widget it queues itself again, up
// to 200 more times. The action is copied into the timer, but what it captures by reference must
// outlive the box.
void WhenAboutShows(std::function<void(TAboutBox&)> act, int rounds = 200) {
  QTimer::singleShot(0, [act, rounds] {
    auto* d = qobject_cast<TAboutBox*>(QApplication::activeModalWidget());
    if (!d) {
      if (rounds > 0) WhenAboutShows(act, rounds - 1);
      return;
    }
    act(*d);
    // Closes a box the action left open, so exec() returns. Its 0 differs from the 1 and 2 the
    // tests expect, so it cannot pass for a proper close.
    if (d->isVisible()) d->done(0);
  });
}

void ClickLink(TAboutBox& box) {
  QTest::mouseClick(box.Label4, Qt::LeftButton, {}, QPoint(10, 8));
}

// Largest channel difference of two images over the same central box.
int CentreDifference(const QImage& a, const QImage& b, const QRect& box) {
  // One common pixel format makes the channel reads comparable. The box must lie inside both
  // images; QRect's bottom and right are inclusive, hence the <= in the loops.
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  int worst = 0;
  for (int j = box.top(); j <= box.bottom(); ++j)
    for (int i = box.left(); i <= box.right(); ++i) {
      const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                        std::abs(qBlue(p) - qBlue(q))});
    }
  return worst;
}

}  // namespace

TEST(AboutBox, ControlTable) {
  TAboutBox box;
  EXPECT_EQ(box.windowTitle(), QStringLiteral("About"));
  EXPECT_EQ(box.size(), QSize(534, 521));
  EXPECT_EQ(box.minimumSize(), box.maximumSize());  // not resizable
  struct Row {
    const char* name;
    const char* kind;
    const char* text;
  };
  const Row rows[] = {
      {"ProductName", "QLabel", "Lumaris"},
      {"Version", "QLabel", "Version 1.0"},
      {"Label1", "QLabel",
       "Minimum System Requirements:\n\nPC with: \nCPU 2.0 GHz, \n1 Gb of memory, \nvideo card,\nLinux, 64-bit\n"
       "(Debian 12 and later, X11 or Wayland desktop)."},
      {"Label2", "QLabel", "More software Norwend:"},
      {"bt_AcceptText", "QPushButton", "Ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Looks the control up by object name, so renaming it breaks this row even when the window
    // looks the same.
    QObject* o = box.findChild<QObject*>(r.name);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->inherits(r.kind));
    if (auto* l = qobject_cast<QLabel*>(o)) {
      EXPECT_EQ(l->text().toStdString(), r.text);
    }
    if (auto* b = qobject_cast<QPushButton*>(o)) {
      EXPECT_EQ(b->text().toStdString(), r.text);
    }
  }
  EXPECT_TRUE(box.Label2->font().bold());
  EXPECT_TRUE(box.Label1->wordWrap());
  // The link: blue, underlined, a pointing hand, transparent, word-wrapped,
  // showing the maker's name and address.
  EXPECT_TRUE(box.Label4->inherits("QLabel"));
  EXPECT_TRUE(box.Label4->text().contains("Norwend"));
  EXPECT_TRUE(box.Label4->text().contains(TAboutBox::MakerUrl().toString()));
  EXPECT_EQ(TAboutBox::MakerUrl().scheme(), QStringLiteral("https"));
  EXPECT_EQ(box.Label4->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(box.Label4->wordWrap());
  EXPECT_TRUE(box.Label4->styleSheet().contains("underline"));
  box.show();
  const QImage link = box.Label4->grab().toImage().convertToFormat(QImage::Format_RGB32);
  bool blue = false;
  for (int y = 0; y < link.height() && !blue; ++y)
    for (int x = 0; x < link.width(); ++x) {
      const QRgb p = link.pixel(x, y);
      // Pure blue (0, 0, 255) passes while white and grey fail on red and green, so neither the
      // background nor smoothed grey edges can satisfy the check.
      if (qBlue(p) > 180 && qRed(p) < 100 && qGreen(p) < 100) blue = true;
    }
  EXPECT_TRUE(blue);
  // The picture, proportional and centred in ProgramIcon, is the product picture.
  const QPixmap icon = box.ProgramIcon->pixmap();
  // Stops here on a missing picture, because the ratio below divides by its width.
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(box.ProgramIcon->alignment(), Qt::AlignCenter);
  EXPECT_EQ(icon.width(), box.ProgramIcon->width());
  // 450 / 320 is 1.40625; the tolerance allows for rounding the height to whole pixels.
  EXPECT_NEAR(double(icon.height()) / icon.width(), 450.0 / 320.0, 0.01);
  // Scaled back to 320 by 450 so that the same coordinates mean the same spot in both pictures.
  // Two resamplings change the values slightly, hence a limit of 12 over a patch of 20 by 20
  // pixels instead of equality.
  const QImage back = icon.toImage().scaled(320, 450, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  EXPECT_LE(CentreDifference(back, ProductPicture(), QRect(150, 200, 20, 20)), 12);
  // The background: white at the top edge, $FFEBBF at the bottom edge.
  const QImage g = box.grab().toImage();
  EXPECT_EQ(QColor(g.pixel(2, 0)), QColor(255, 255, 255));
  // The colour constant holds red in its low byte: BF is 191, EB is 235 and FF is 255.
  EXPECT_EQ(QColor(g.pixel(2, g.height() - 1)), QColor(191, 235, 255));
  box.hide();
}

TEST(AboutBox, LinkOpensTheMakersPageOnly) {
  TUrlScope scope;
  TAboutBox box;
  bool stillOpen = false;
  WhenAboutShows([&](TAboutBox& b) {
    ClickLink(b);
    // Read straight after the link click, before the Ok click below closes the box.
    stillOpen = b.isVisible();
    // A click elsewhere, or with the other button, opens nothing.
    QTest::mouseClick(b.Label2, Qt::LeftButton);
    QTest::mouseClick(b.Label4, Qt::RightButton, {}, QPoint(10, 8));
    b.bt_AcceptText->click();
  });
  // The 1 shows that Ok ended the box; the helper's fallback would give 0.
  EXPECT_EQ(box.exec(), 1);
  EXPECT_TRUE(stillOpen);
  ASSERT_EQ(scope.recorder.urls.size(), 1u);
  EXPECT_EQ(scope.recorder.urls[0], TAboutBox::MakerUrl());
}

// One box is run three times, so it must also be reusable after closing. The 2 has to come from
// the box itself, since QDialog's plain rejection gives 0.
TEST(AboutBox, OkGivesOneTheCloseBoxTwo) {
  TAboutBox box;
  WhenAboutShows([](TAboutBox& b) { QTest::mouseClick(b.bt_AcceptText, Qt::LeftButton); });
  EXPECT_EQ(box.exec(), 1);
  WhenAboutShows([](TAboutBox& b) { b.close(); });
  EXPECT_EQ(box.exec(), 2);
  WhenAboutShows([](TAboutBox& b) { QTest::keyClick(&b, Qt::Key_Escape); });
  EXPECT_EQ(box.exec(), 2);
}

TEST(AboutBox, SplashShowsTheSharedPicture) {
  TSplashForm splash;
  splash.show();
  const QImage g = splash.grab().toImage();
  EXPECT_EQ(g.size(), QSize(320, 450));
  // Everything but the bevel at the edges is the picture.
  EXPECT_EQ(CentreDifference(g, ProductPicture(), QRect(2, 2, 316, 446)), 0);
  splash.hide();
}

namespace {
// A clock that only the wait's sleeps advance.
struct TFakeClock {
  uint32_t now = 30000;
  // The returned calls point back at this object, so it must outlive every user of the clock.
  TSplashClock Clock() {
    TSplashClock c;
    c.Tick = [this] { return now; };
    c.Sleep = [this](int32_t ms) { now += static_cast<uint32_t>(ms); };
    return c;
  }
};
}  // namespace

TEST(AboutBox, FromTheMainWindow) {
  TUrlScope scope;
  TFakeClock clock;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  // Neither start value can pass the checks below, so a box that never opens is noticed.
  int result = -1;
  bool shown = false;
  const int rc = LumarisRun(*app, clock.Clock(), [&](TMainForm& form) {
    ASSERT_NE(AboutBox, nullptr);
    const int items = form.VizidAdMView1->ImageCount();
    const QString zoom = form.Label2->text();
    const int width = form.BasicImage->IEBitmap()->Width();
    // The main window runs the box itself, so the finished signal is how the test learns its
    // result.
    QObject::connect(AboutBox, &QDialog::finished, [&result](int r) { result = r; });
    // Queued before the click, which may not return until the box is closed.
    WhenAboutShows([&](TAboutBox& b) {
      shown = b.isVisible();
      ClickLink(b);
      QTest::mouseClick(b.bt_AcceptText, Qt::LeftButton);
    });
    QTest::mouseClick(form.bt_About, Qt::LeftButton);
    // Palette count, zoom text and picture width are compared with the values read before the
    // click: a visit to About must leave the work alone.
    EXPECT_EQ(form.VizidAdMView1->ImageCount(), items);
    EXPECT_EQ(form.Label2->text(), zoom);
    EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), width);
    form.bt_Exit->click();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(shown);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(AboutBox, nullptr);
  ASSERT_EQ(scope.recorder.urls.size(), 1u);
  EXPECT_EQ(scope.recorder.urls[0], TAboutBox::MakerUrl());
}

#include "test_about.moc"
