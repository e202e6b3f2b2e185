// File icons from the MIME database and the icon theme (Qt Gui).
#include "platform/graphics/shellicon.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>
#include <QtCore/QMimeType>
#include <QtCore/QSettings>
#include <QtCore/QStringList>
#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPixmap>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/threads.h"

namespace {

std::mutex g_lock;
std::unordered_map<std::string, TIEIconHandle> g_icons;  // MIME type name -> icon
std::unordered_set<std::string> g_asked;                 // fills posted to the GUI thread
TIEIconHandle g_generic;                                 // the generic file icon, once rendered

TIEIconHandle MakeBlankPage() {
  auto icon = std::make_shared<TIEIconImage>();
  const int n = IEShellIconSize;
  icon->Width = icon->Height = n;
  icon->Pixels.assign(size_t(n) * n * 4, 0);
  // A white sheet with a gray edge and a folded top right corner.
  const int left = 6, right = n - 7, top = 2, bottom = n - 3, fold = 7;
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) {
      const int cut = x - (right - fold) - (y - top);  // > 0: beyond the fold
      if (cut > 0) continue;
      const bool edge = x == left || x == right || y == top || y == bottom || cut == 0 ||
                        (x == right - fold && y - top <= fold) || (y == top + fold && x >= right - fold);
      uint8_t* p = &icon->Pixels[(size_t(y) * n + x) * 4];
      const uint8_t v = edge ? 128 : 255;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  return icon;
}

bool HaveGui() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

// The theme's own PNG file of the icon at exactly the large-icon size, found
// the freedesktop way (the theme's size directories, then the themes it
// inherits, then hicolor); empty when there is none. Read directly, its
// pixels stay exact (a pixmap would premultiply them).
QString ThemePngFile(const QString& iconName) {
  if (iconName.isEmpty()) return {};
  const QStringList roots = QIcon::themeSearchPaths();
  QStringList themes{QIcon::themeName()};
  for (int t = 0; t < themes.size() && t < 8; ++t) {
    const QString theme = themes[t];
    if (theme.isEmpty()) continue;
    for (const QString& root : roots) {
      const QString dir = root + QLatin1Char('/') + theme;
      const QString index = dir + QStringLiteral("/index.theme");
      if (!QFileInfo::exists(index)) continue;
      QSettings ini(index, QSettings::IniFormat);
      const QStringList dirs = ini.value(QStringLiteral("Icon Theme/Directories")).toStringList();
      for (const QString& d : dirs) {
        ini.beginGroup(d);
        const int size = ini.value(QStringLiteral("Size"), 0).toInt();
        const int scale = ini.value(QStringLiteral("Scale"), 1).toInt();
        const QString type = ini.value(QStringLiteral("Type"), QStringLiteral("Threshold")).toString();
        const int minSize = ini.value(QStringLiteral("MinSize"), size).toInt();
        const int maxSize = ini.value(QStringLiteral("MaxSize"), size).toInt();
        const int threshold = ini.value(QStringLiteral("Threshold"), 2).toInt();
        ini.endGroup();
        bool fits = scale == 1 && size == IEShellIconSize;
        if (scale == 1 && type == QLatin1String("Scalable")) fits = minSize <= IEShellIconSize && IEShellIconSize <= maxSize;
        if (scale == 1 && type == QLatin1String("Threshold"))
          fits = size - threshold <= IEShellIconSize && IEShellIconSize <= size + threshold;
        const QString file = dir + QLatin1Char('/') + d + QLatin1Char('/') + iconName + QStringLiteral(".png");
        if (fits && QFileInfo::exists(file)) return file;
      }
      for (const QString& parent : ini.value(QStringLiteral("Icon Theme/Inherits")).toStringList())
        if (!themes.contains(parent)) themes.append(parent);
    }
    if (t == themes.size() - 1 && !themes.contains(QStringLiteral("hicolor"))) themes.append(QStringLiteral("hicolor"));
  }
  return {};
}

// The icon as pixels at the large-icon size; null when the icon gives none.
// GUI thread only.
TIEIconHandle Render(const QIcon& icon) {
  if (icon.isNull()) return nullptr;
  QImage img;
  const QString file = ThemePngFile(icon.name());
  if (!file.isEmpty()) img = QImage(file);
  if (img.width() != IEShellIconSize || img.height() != IEShellIconSize) {
    const QPixmap pm = icon.pixmap(QSize(IEShellIconSize, IEShellIconSize), 1.0);
    if (pm.isNull()) return nullptr;
    img = pm.toImage();
  }
  img = img.convertToFormat(QImage::Format_ARGB32);
  if (img.isNull() || img.width() <= 0 || img.height() <= 0) return nullptr;
  auto out = std::make_shared<TIEIconImage>();
  out->Width = img.width();
  out->Height = img.height();
  out->Pixels.resize(size_t(out->Width) * out->Height * 4);
  for (int y = 0; y < out->Height; ++y) {
    // ARGB32 words in memory: blue, green, red, alpha on this little-endian machine.
    const auto* row = reinterpret_cast<const uint32_t*>(img.constScanLine(y));
    uint8_t* dst = &out->Pixels[size_t(y) * out->Width * 4];
    for (int x = 0; x < out->Width; ++x) {
      const uint32_t v = row[x];
      dst[4 * x] = uint8_t(v), dst[4 * x + 1] = uint8_t(v >> 8), dst[4 * x + 2] = uint8_t(v >> 16);
      dst[4 * x + 3] = uint8_t(v >> 24);
    }
  }
  return out;
}

// The generic file icon. GUI thread only.
TIEIconHandle GenericOnGui() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_generic) return g_generic;
  }
  TIEIconHandle icon;
  if (HaveGui()) {
    for (const char* name : {"text-x-generic", "application-octet-stream", "unknown"}) {
      icon = Render(QIcon::fromTheme(QString::fromLatin1(name)));
      if (icon) break;
    }
  }
  if (!icon) icon = MakeBlankPage();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_generic) g_generic = icon;
  return g_generic;
}

// Renders and keeps the icon of a type. GUI thread only.
TIEIconHandle FillOnGui(const QMimeType& type) {
  const std::string key = type.name().toStdString();
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_icons.find(key);
    if (it != g_icons.end()) return it->second;
  }
  TIEIconHandle icon;
  if (HaveGui()) {
    icon = Render(QIcon::fromTheme(type.iconName()));
    if (!icon) icon = Render(QIcon::fromTheme(type.genericIconName()));
  }
  if (!icon) icon = GenericOnGui();
  std::lock_guard<std::mutex> g(g_lock);
  g_asked.erase(key);
  return g_icons.emplace(key, icon).first->second;
}

}  // namespace

TIEIconHandle ShellBlankPageIcon() {
  static const TIEIconHandle page = MakeBlankPage();
  return page;
}

TIEIconHandle GetShellFileIcon(const std::string& FileName) {
  // The database is safe to use from any thread. A missing path goes by its
  // name, a folder is inode/directory.
  const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(QString::fromUtf8(FileName.data(), qsizetype(FileName.size())));
  const std::string key = type.name().toStdString();
  if (IsGuiThread()) return FillOnGui(type);
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_icons.find(key);
  if (it != g_icons.end()) return it->second;
  if (g_asked.insert(key).second) {
    PostToGuiThread([key] {
      const QMimeDatabase gdb;
      const QMimeType t = gdb.mimeTypeForName(QString::fromStdString(key));
      if (t.isValid()) {
        FillOnGui(t);
      } else {
        std::lock_guard<std::mutex> g2(g_lock);
        g_asked.erase(key);
      }
      GenericOnGui();
    });
  }
  return g_generic ? g_generic : ShellBlankPageIcon();
}

void ShellIconCacheClear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_icons.clear();
  g_asked.clear();
  g_generic.reset();
}
