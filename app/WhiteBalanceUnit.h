// The "Color Balance" window: the red, green and blue channels each scaled
// by a per cent (an unchecked channel is set to 0), with the live preview and
// the buttons of the colour windows (app/CommonColorUnit.h).
#pragma once
#include "app/CommonColorUnit.h"

class QCheckBox;

class TWhiteBalanceForm : public TColourToolForm {
  Q_OBJECT
public:
  explicit TWhiteBalanceForm(QWidget* parent = nullptr);

  QCheckBox* cb_Red;
  QCheckBox* cb_Green;
  QCheckBox* cb_Blue;
  QSlider* tb_Red;
  QSlider* tb_Green;
  QSlider* tb_Blue;
  QSpinBox* se_Red;
  QSpinBox* se_Green;
  QSpinBox* se_Blue;

  void tb_RedChange() { TrackBarChanged(); }
  void se_RedChange();
  void se_GreenChange();
  void se_BlueChange();
  // Checking enables the channel's track bar and spin edit, unchecking
  // disables them; then the preview is made again.
  void cb_RedClick();
  void cb_GreenClick();
  void cb_BlueClick();

  // The factor of a channel (0 red, 1 green, 2 blue): per cent / 100, or 0 when unchecked.
  double Factor(int channel) const;

protected:
  std::function<void(TVizidAdProc& proc)> Operation() override;
  void ResetControls() override;
  void TrackBarsToSpinEdits() override;

private:
  void ChannelClick(int channel);
};

extern TWhiteBalanceForm* WhiteBalanceForm;

// Creates the window over the main window and plugs it into its launcher.
void CreateWhiteBalanceForm();
void FreeWhiteBalanceForm();
