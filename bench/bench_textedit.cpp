// The formatted-text editor's layout and drawing of a 5,000-character memo
// (words, spaces and a line feed every few sentences, one format, measures
// cached after the first layout) into a 600-pixel-wide true-colour bitmap,
// against QTextLayout wrapping and drawing the same text at the same width in
// the same face.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <string>

#include "bench/bench_app.h"
#include "core/iegdiplus.h"
#include "platform/graphics/bitmap.h"
#include "views/ietextcore.h"

namespace {
constexpr int kWidth = 600, kHeight = 1400;
constexpr const char* kFace = "DejaVu Sans";

std::u32string MemoText() {
  const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do"};
  std::u32string t;
  for (int i = 0; t.size() < 5000; ++i) {
    for (const char* p = words[(i * 7) % 10]; *p; ++p) t.push_back(static_cast<char32_t>(*p));
    t.push_back(i % 37 == 36 ? U'\n' : U' ');
  }
  t.resize(5000);
  return t;
}

void BM_TextMemoLayoutAndDraw(benchmark::State& state) {
  BenchGuiApp();
  TIETextCore core;
  core.Font.Name = kFace;
  core.Font.Height = -13;
  TIETextMemo memo;
  memo.Text = MemoText();
  core.SetMemo(std::move(memo));
  TBitmap bmp(kWidth, kHeight, pf32bit);
  {
    TIECanvas c(&bmp.Canvas(), true, false);
    core.LayoutAndDraw(c, 0, 0, kWidth, kHeight);  // measures the characters once
  }
  for (auto _ : state) {
    TIECanvas c(&bmp.Canvas(), true, false);
    core.LayoutAndDraw(c, 0, 0, kWidth, kHeight);
  }
  benchmark::DoNotOptimize(bmp.ScanLine(10));
}

void BM_TextMemoLayoutAndDraw_QTextLayout(benchmark::State& state) {
  BenchGuiApp();
  const std::u32string t = MemoText();
  const QString text = QString::fromUcs4(t.data(), static_cast<qsizetype>(t.size()));
  QFont font(kFace);
  font.setPixelSize(13);
  QImage img(kWidth, kHeight, QImage::Format_RGB32);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  for (auto _ : state) {
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(QColor(0, 0, 0));
    // One layout per paragraph, as a text editor keeps them.
    qreal y = 1;
    for (const QString& para : text.split(QChar('\n'))) {
      QTextLayout layout(para, font);
      layout.setTextOption(option);
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(kWidth - 4);
        line.setPosition(QPointF(0, y));
        y += line.height();
      }
      layout.endLayout();
      layout.draw(&p, QPointF(1, 0));
    }
  }
  benchmark::DoNotOptimize(img.constScanLine(10));
}

BENCHMARK(BM_TextMemoLayoutAndDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextMemoLayoutAndDraw_QTextLayout)->Unit(benchmark::kMillisecond);
}  // namespace
