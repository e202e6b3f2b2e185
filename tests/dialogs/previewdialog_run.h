// Runs the open dialog with its preview on a folder, a step acting on the
// running window; shared by the preview's tests.
#pragma once
#include <QFileDialog>

#include <functional>
#include <string>

#include "dialogs/ieopensavedlg.h"
#include "tests/common/dialogdriver.h"

// The run is cancelled after the step, also when one of its assertions ended
// it early.
inline void RunPreviewDialog(TOpenVizidAdDialog& d, const std::string& folder,
                             const std::function<void(QFileDialog&)>& step) {
  d.MsgLanguage = msEnglish;
  d.SetInitialDir(folder);
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    step(w);
    if (w.isVisible()) ClickDialogButton(w, QDialogButtonBox::Cancel);
  });
  EXPECT_FALSE(d.Execute());
}
