// The Magic Help topics of the main window's controls and their binding: the
// mouse entering a control shows its topic, leaving it the default topic.
#include <QEvent>
#include <QVariant>
#include <QWidget>

#include "app/MainUnit.h"
#include "views/ieview.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace {
// Where a watched control keeps the index of its topic.
constexpr const char* kTopicProperty = "magicHelpTopic";
}  // namespace

// Every topic: its title (style 1), then the body, whose first item starts a
// new line and whose further items continue it (style 2 marks the names of
// buttons and areas).
const std::vector<TMagicHelpTopic>& MagicHelpTopics() {
  // The table is built on the first call and stays in place, unchanged, for the rest of the run.
  // Two things rely on that: BindMagicHelp keeps pointers to the Items lists inside it, and a
  // control remembers its topic only as a position in this list. Each entry holds a handler-style
  // name, the object names of the controls that share the topic, and the text pieces. Each piece
  // is text, style number and a flag that is true where a new line starts; bt_Exit uses the flag
  // twice, so its warning gets a line of its own.
  static const std::vector<TMagicHelpTopic> topics = {
    {"VizidAdMView1MouseEnter", {"VizidAdMView1"}, {{"Images Palette", 1, false}, {"Contains images for editing. ", 0, true}, {"Click button ", 0, false}, {"\"Open Image... \" ", 2, false}, {"to add image to the ", 0, false}, {"\"Images Palette\" ", 2, false}, {"from File. ", 0, false}}},
    {"bt_OpenImageMouseEnter", {"bt_OpenImage2", "bt_OpenImage"}, {{"Open Image... ", 1, false}, {"Click this button to add image to the ", 0, true}, {"\"Images Palette\" ", 2, false}, {"from File.", 0, false}}},
    {"bt_ScanMouseEnter", {"bt_Scan"}, {{"Acquire...", 1, false}, {"Work with image capture device (scanner or web camera) via TWAIN interface. ", 0, true}, {"In dialog window select device and click ", 0, false}, {"\"Acquire…\" ", 2, false}, {"button, this will open dialog window with proper device. ", 0, false}, {"After work with device click ", 0, false}, {"\"Accept\" ", 2, false}, {"button to add image to the ", 0, false}, {"\"Images Palette\"", 2, false}, {".", 0, false}}},
    {"bt_ScreenCaptureMouseEnter", {"bt_ScreenCapture"}, {{"Screen Capture…", 1, false}, {"Capture any part of screen. ", 0, true}, {"Click this button. Main window will become invisible, and new window with transparent rectangle in the middle will appear. ", 0, false}, {"Move frame by holding left mouse button. Change frame size by dragging its border holding left mouse button. ", 0, false}, {"Press ", 0, false}, {"\"Ctrl+Shift+F1\" ", 2, false}, {"buttons to capture the part of the screen limited by the transparent frame and add image to the ", 0, false}, {"\"Images Palette\"", 2, false}, {".", 0, false}}},
    {"bt_CopyFromOutputPaletteMouseEnter", {"bt_CopyFromOutputPalette"}, {{"Copy Selected Image", 1, false}, {"Click this button to Copy selected image from the ", 0, true}, {"\"Images Palette\" ", 2, false}, {"to Clipboard.", 0, false}}},
    {"bt_PasteToInputPaletteMouseEnter", {"bt_PasteToInputPalette"}, {{"Paste Image from Clipboard", 1, false}, {"Click this button to add image to the ", 0, true}, {"\"Images Palette\" ", 2, false}, {"from Clipboard.", 0, false}}},
    {"bt_SaveAsMouseEnter", {"bt_SaveAs"}, {{"Save separate Images...", 1, false}, {"Click this button. In dialog window specify file name, set image format and click ", 0, true}, {"\"Save\"", 2, false}, {".", 0, false}}},
    {"bt_DeleteInputImagesMouseEnter", {"bt_DeleteInputImages"}, {{"Remove Selected Image(s)", 1, false}, {"Click this button to remove selected image(s) from the ", 0, true}, {"\"Images Palette\"", 2, false}, {".", 0, false}}},
    {"BasicImageMouseEnter", {"BasicImage"}, {{"Easel", 1, false}, {"Contains edited image.", 0, true}, {"Click  ", 0, false}, {"\"Add Image to Easel\" ", 2, false}, {"button, image will be added to the", 0, false}, {"\"Easel\"", 2, false}, {".", 0, false}}},
    {"bt_ZoomInMouseEnter", {"bt_ZoomIn"}, {{"Zoom In", 1, false}, {"You can change image Zoom In (+10% image size) - click on this button. ", 0, true}}},
    {"bt_ZoomOutMouseEnter", {"bt_ZoomOut"}, {{"Zoom Out", 1, false}, {"You can change image Zoom Out (-10% image size) - click on this button. ", 0, true}}},
    {"bt_ZoomNilMouseEnter", {"bt_ZoomNil"}, {{"Zoom Nill", 1, false}, {"You can change real size of image (zoom 1:1) - click on this button. ", 0, true}}},
    {"cb_FitImage1MouseEnter", {"cb_FitImage1"}, {{"Fit Image", 1, false}, {"When ", 0, true}, {"\"Fit\" ", 2, false}, {"checkbox is checked – image will be fit into ", 0, false}, {"\"Easel\" ", 2, false}, {"and zoom function will be disabled.", 0, false}}},
    {"bt_UndoBasicImageMouseEnter", {"bt_UndoBasicImage"}, {{"Undo", 1, false}, {"If you not satisfied with result you can undo by clicking ", 0, true}, {"\"Undo\" ", 2, false}, {"button.", 0, false}}},
    {"bt_RedoBasicImageMouseEnter", {"bt_RedoBasicImage"}, {{"Redo", 1, false}, {"Click this button to get back to previous result before undo.", 0, true}}},
    {"bt_AddInputImageMouseEnter", {"bt_AddInputImage"}, {{"Add Image to Easel", 1, false}, {"Click this button. Image will be added to the", 0, true}, {"\"Easel\"", 2, false}, {".", 0, false}}},
    {"bt_AddToOutputMouseEnter", {"bt_AddToOutput"}, {{"Add Prepared Image to Images Palette", 1, false}, {"Click this button. Image will be added to the", 0, true}, {"\"Images Palette\"", 2, false}, {".", 0, false}}},
    {"bt_AdobeMouseEnter", {"bt_Adobe"}, {{"Save as Adobe Acrobat (PDF file)", 1, false}, {"Click this button. In dialog window specify file name, select paper preferences and click ", 0, true}, {"\"Save\"", 2, false}, {".", 0, false}}},
    {"bt_PrintMouseEnter", {"bt_Print"}, {{"Print Image(s)...", 1, false}, {"Just click ", 0, true}, {"\"Print Images\" ", 2, false}, {"button. ", 0, false}, {"In dialog window select page preferences, add page to the Pages List and click ", 0, false}, {"\"Print\"", 2, false}, {".", 0, false}}},
    {"bt_ExitMouseEnter", {"bt_Exit"}, {{"Exit", 1, false}, {"Click this button to exit program. ", 0, true}, {"All not saved data will be lost!", 0, true}}},
    {"bt_FlipLeftMouseEnter", {"bt_FlipLeft"}, {{"Flip Left", 1, false}, {"Click this button to rotate image 90 degrees to the left.", 0, true}}},
    {"bt_FlipRightMouseEnter", {"bt_FlipRight"}, {{"Flip Right", 1, false}, {"Click this button to rotate image 90 degrees to the right.", 0, true}}},
    {"bt_PreferencesMouseEnter", {"bt_Preferences"}, {{"Preferences...", 1, false}, {"Click this button. In dialog window choose preferences for saved files.", 0, true}}},
    {"bt_CommonColorMouseEnter", {"bt_CommonColor"}, {{"Color Correction... ", 1, false}, {"Click this button. In dialog window use sliders to correct brightness, contrast, saturation and gamma of image. ", 0, true}, {"Click button ", 0, false}, {"\"Preview\" ", 2, false}, {"for viewing resulting operation with image on the ", 0, false}, {"\"Easel\"", 2, false}, {". Click button ", 0, false}, {"\"Restore\" ", 2, false}, {"for restore image. ", 0, false}, {"After correction click ", 0, false}, {"\"Accept\" ", 2, false}, {"button in dialog window ", 0, false}, {"to save changes, or ", 0, false}, {"\"Cancel\" ", 2, false}, {"to cancel editing.", 0, false}}},
    {"bt_WhiteBalanceMouseEnter", {"bt_WhiteBalance"}, {{"Color Balance... ", 1, false}, {"Click this button to correct color balance of image (use sliders Red, Green, Blue). ", 0, true}, {"Click button ", 0, false}, {"\"Preview\" ", 2, false}, {"for viewing resulting operation with image on the ", 0, false}, {"\"Easel\"", 2, false}, {". Click button ", 0, false}, {"\"Restore\" ", 2, false}, {"for restore image. ", 0, false}, {"After correction click ", 0, false}, {"\"Accept\" ", 2, false}, {"button in dialog window ", 0, false}, {"to save changes, or ", 0, false}, {"\"Cancel\" ", 2, false}, {"to cancel editing.", 0, false}}},
    {"bt_GrayScaleMouseEnter", {"bt_GrayScale"}, {{"Gray Scale ", 1, false}, {"Click this button to convert color image to gray scale.", 0, true}}},
    {"bt_SharpenBlurMouseEnter", {"bt_SharpenBlur"}, {{"Sharpen", 1, false}, {"Click this button to sharpen image.", 0, true}}},
    {"bt_SoftenMouseEnter", {"bt_Soften"}, {{"Soften", 1, false}, {"Click this button to soft image contours.", 0, true}}},
    {"bt_HistAutoEqualiseMouseEnter", {"bt_HistAutoEqualise"}, {{"Auto Contrast", 1, false}, {"Click this button to fix contrast level in image automatically.", 0, true}}},
    {"bt_GenImagesMouseEnter", {"bt_GenImages"}, {{"Image(s)", 1, false}, {"Menu button. Click this button to open (close) menu ", 0, true}, {"\"Image(s)\"", 2, false}, {".", 0, false}}},
    {"bt_PhotoFixMouseEnter", {"bt_PhotoFix"}, {{"Photo Fix", 1, false}, {"Menu button. Click this button to open (close) menu ", 0, true}, {"\"Photo Fix\"", 2, false}, {".", 0, false}}},
    {"bt_GenToolsMouseEnter", {"bt_GenTools"}, {{"Tools", 1, false}, {"Menu button. Click this button to open (close) menu ", 0, true}, {"\"Tools\"", 2, false}, {".", 0, false}}},
    {"bt_GenHelpMouseEnter", {"bt_About"}, {{"About", 1, false}, {"Click this button to view information about this program.", 0, true}}},
    {"bt_CropBorderMouseEnter", {"bt_CropBorder"}, {{"Crop Board…", 1, false}, {"Crop image using user defined frame. Click this button. In dialog window holding left mouse button select image area which you want to crop, this area will be limited by border with markers.You can drag border, and can change border size. ", 0, true}, {"You can set fixed aspect ratio for the border, which will represent photo paper or screen aspect ratio. To do this select option from", 0, false}, {"\"Paper Ratio\" ", 2, false}, {"list. When paper ratio is set, real image DPI will be shown in near field. Click ", 0, false}, {"\"Accept\" ", 2, false}, {"button – image will be cropped within chosen borders.", 0, false}}},
    {"bt_TextMouseEnter", {"bt_Text"}, {{"Add Text…", 1, false}, {"Click this button. In dialog window double click selected text for editing. Enter text. ", 0, true}, {"Selected text can be moved over the image. Use appropriate options for text attributes. After editing text, click ", 0, false}, {"\"Accept\" ", 2, false}, {"to save changes, or ", 0, false}, {"\"Cancel\" ", 2, false}, {"to cancel editing.", 0, false}}},
    {"bt_ResizeMouseEnter", {"bt_Resize"}, {{"Resample Image…", 1, false}, {"Resample multiple images. Click this button. Select new image size in dialog window. Size can be specified in pixels, centimeters (using DPI), or inches (calculated using screen DPI). ", 0, true}, {"Besides, it is possible to specify new size in percentage from initial size, or select new size from standard resolutions (proportions will be ignored). ", 0, false}, {"You can also specify size multiplier. It is possible to specify screen DPI for accurate centimeter and inches sizing. Click ", 0, false}, {"\"Accept\" ", 2, false}, {"to save changes, or ", 0, false}, {"\"Cancel\" ", 2, false}, {"to cancel editing.", 0, false}}},
    {"bt_RedEyeMouseEnter", {"bt_RedEye"}, {{"Remove Red Eye…", 1, false}, {"Remove \"red eye\" effect, with ability to choose eye tint. Click this button. In dialog box you will notice an image in its real size and navigator. In the middle of the image you will see circle mask. ", 0, true}, {"You can drag mask and change masks size by holding left mouse button. Find the red eye on image and drag mask over it, change its size accordingly. ", 0, false}, {"Click ", 0, false}, {"\"Reduction\" ", 2, false}, {"button. Click ", 0, false}, {"\"Accept\" ", 2, false}, {"to save changes, or ", 0, false}, {"\"Cancel\" ", 2, false}, {"to cancel editing.", 0, false}}},
  };
  // Handing out a reference to the one static table, not a copy, is what lets addresses taken from
  // it outlive the caller.
  return topics;
}

// Ties each topic to its controls in one of two ways: image views get callbacks that carry the
// topic's text, and other widgets get a topic number plus an event filter that leads to
// MagicHelpEvent. The controls must already exist under this form with their object names set,
// because the search sees only the children present at the time of the call. A control created or
// renamed later stays without a topic until this runs again.
void TMainForm::BindMagicHelp() {
  // This must stay a reference. With a local copy, the item pointers captured by the view
  // callbacks below would dangle as soon as this method returned.
  const std::vector<TMagicHelpTopic>& topics = MagicHelpTopics();
  // The loop counts by index instead of using a range loop because the position itself is what
  // gets stored on the control further down.
  for (size_t i = 0; i < topics.size(); ++i) {
    // A pointer to the list inside the static table is cheap to capture and stays valid after this
    // method ends, so the callbacks need no copy of the text.
    const std::vector<TMagicHelpItem>* items = &topics[i].Items;
    // Binding goes by these names alone; the entry's first string plays no part here, so
    // bt_GenHelpMouseEnter is bound to bt_About. One topic may serve several controls, as
    // bt_OpenImage2 and bt_OpenImage do. If a name were listed under two topics, the later entry
    // would replace the earlier one.
    for (const char* name : topics[i].Controls) {
      // The search goes through all levels of children, so a button nested in panels is found too.
      // It compares the exact object name, including case, which means that renaming a control
      // requires the same change in the table.
      QWidget* w = findChild<QWidget*>(QString::fromLatin1(name));
      // A name with no matching widget is skipped without any message, and the topic's remaining
      // names are still tried: if bt_OpenImage2 is absent, bt_OpenImage is bound all the same. A
      // misspelt name therefore shows up only as a control that has no help.
      if (!w) continue;
      // The two image areas report the mouse through their own events.
      if (auto* view = qobject_cast<TIEView*>(w)) {
        // The pointer is captured by value, so each view keeps the list of its own topic although
        // the loop variable moves on. This assignment takes over the view's OnMouseEnter slot.
        view->OnMouseEnter = [this, items](TObject*) { ShowMagicHelp(*items); };
        // Leaving needs no topic data, since the same default text returns whichever view the
        // mouse came from.
        view->OnMouseLeave = [this](TObject*) { bt_OpenImageMouseExit(); };
        // Views get neither the property nor the filter from this method, so one mouse entry is
        // not handled along both paths.
        continue;
      }
      // The index is saved as a dynamic property, so the widget class needs no field for it. For
      // example, bt_Scan belongs to the third entry and gets 2, while bt_OpenImage2 and
      // bt_OpenImage both get 1. The cast gives QVariant a plain int, which toInt reads back in
      // MagicHelpEvent.
      w->setProperty(kTopicProperty, static_cast<int>(i));
      // From here on Qt offers the control's events to the form's eventFilter before the control
      // itself handles them. Running the binding twice does no harm here, because Qt keeps a
      // single registration per filter object.
      w->installEventFilter(this);
    }
  }
}

// Handles the filtered widgets' side of the help. It returns nothing and so has no say in whether
// the event goes on to the control; it only changes the displayed help. The topic is found from
// the watched object alone, with no search by name.
void TMainForm::MagicHelpEvent(QObject* watched, QEvent* event) {
  // A filter receives every kind of event, including painting and mouse moves, so the cheap type
  // test comes before the property lookup.
  if (event->type() != QEvent::Enter && event->type() != QEvent::Leave) return;
  // For an object that never had the property set, Qt returns an invalid QVariant, not a number.
  const QVariant topic = watched->property(kTopicProperty);
  // Testing validity, not the value, matters because 0 is a proper index, that of the first topic.
  // Objects that carry no topic are ignored here, so their enter and leave events do not disturb
  // the help shown.
  if (!topic.isValid()) return;
  // On entry the stored number selects the topic directly: bt_ZoomIn carries 9, so the tenth entry
  // is shown. The index is not range-checked; it holds because BindMagicHelp took it from this
  // same unchanging table, so nothing else should write the property. On leaving, the number is
  // not used, only its presence.
  if (event->type() == QEvent::Enter)
    ShowMagicHelp(MagicHelpTopics()[static_cast<size_t>(topic.toInt())].Items);
  else
    bt_OpenImageMouseExit();
}
