// Turns the manual's text (resources/manual/tcumanual.md) into the PDF that Help opens:
// tarn_make_manual <input.md> <output.pdf>. Run by the build, so the PDF always matches the text.
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tarn_make_manual <input.md> <output.pdf>\n");
    return 2;
  }
  // Build machines have no display; the offscreen platform lays text out all the same.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  QFile in(QString::fromLocal8Bit(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "tarn_make_manual: cannot read %s\n", argv[1]);
    return 1;
  }
  QTextDocument doc;
  QFont font("DejaVu Sans");
  font.setPointSizeF(10);
  doc.setDefaultFont(font);
  doc.setDefaultStyleSheet("table { border-collapse: collapse; } th, td { padding: 3px; }");
  doc.setMarkdown(QString::fromUtf8(in.readAll()));

  // Written beside and renamed into place, so an interrupted build never leaves half a manual.
  QSaveFile out(QString::fromLocal8Bit(argv[2]));
  if (!out.open(QIODevice::WriteOnly)) {
    std::fprintf(stderr, "tarn_make_manual: cannot write %s\n", argv[2]);
    return 1;
  }
  {
    QPdfWriter pdf(&out);
    pdf.setTitle("TARN: the TCU and its model window");
    pdf.setCreator("TARN");
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
    pdf.setResolution(300);
    doc.print(&pdf);
  }
  return out.commit() ? 0 : 1;
}
