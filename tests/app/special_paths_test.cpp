// Open Image on a name that stands for no file to read (a named pipe, a
// socket, a device, a file gone between its choice and its load) ends at
// once with a message that says why, the palette as it was; the window then
// closes, which ends the program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>

#include <cstdio>
#include <string>

#include "tests/common/dialogdriver.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/special_paths.h"
#include "tests/common/testutil.h"

TEST(SpecialPathsOpen, OpenImageOfANameThatIsNoFileEndsAtOnceWithWhyAndTheWindowCloses) {
  MainFormFixture f;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  specialpaths::TTable table(dir.Path());
  ASSERT_TRUE(table.ok());
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  for (const specialpaths::TRow& row : table.Rows()) {
    // The dialog itself goes into a folder rather than choosing it.
    if (row.kind == specialpaths::TKind::Folder) continue;
    SCOPED_TRACE(row.name);
    // A file gone between its choice and its load: chosen while it is there,
    // removed once the dialog has taken it.
    std::string path = row.path;
    if (row.kind == specialpaths::TKind::Gone) {
      path = dir.File("chosen.png");
      WriteFileBytes(path, hostilefiles::PNGBilevel(8, 8));
    }
    const uint64_t items = MainFormFixture::ListChecksum(palette);
    f.Errors.clear();
    specialpaths::TWatchdog watchdog(table);
    WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
      TypeFileName(d, path, true);
      if (QApplication::activeModalWidget() == &d) {
        ADD_FAILURE() << "the dialog did not take " << path;
        d.reject();
      } else if (row.kind == specialpaths::TKind::Gone) {
        std::remove(path.c_str());
      }
    });
    f.Click("bt_OpenImage2");
    EXPECT_FALSE(watchdog.Expired()) << "the open waited on it";
    ASSERT_EQ(f.Errors.size(), 1u);
    const std::string base = path.substr(path.rfind('/') + 1);
    EXPECT_NE(f.Errors[0].find(base + " could not be read: " + row.why), std::string::npos) << f.Errors[0];
    EXPECT_EQ(MainFormFixture::ListChecksum(palette), items);
    EXPECT_TRUE(f.Form().Panel14->text().isEmpty());
    EXPECT_FALSE(f.Form().ProgressBar2->isVisible());
  }
  // Nothing is left waiting: the window's close is taken, and it ends the
  // program's loop.
  EXPECT_TRUE(f.Form().close());
  EXPECT_FALSE(f.Form().isVisible());
}
