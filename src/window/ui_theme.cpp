/*
 * Builds the application's look: one style sheet with its colours and image paths filled in, the
 * application font, and helpers that adjust single widgets. The sheet starts as a template whose
 * placeholders are replaced from the palette; two small marks are painted in code and stored as
 * PNG files, because the sheet can only reach them by path. Widgets choose their rules through
 * dynamic properties, so a changed property shows only once the widget is polished again. Two
 * things are left to code: the placeholder ink, which an event filter keeps in place, and the
 * margins inside cards. No state is held here beyond those image files and the filters owned by
 * their fields.
 */
#include "window/ui_theme.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPalette>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QStandardPaths>
#include <QStringList>
#include <QStyle>
#include <QVariant>
#include <QWidget>

namespace {

// The palette. A light grey desk with white cards on it, dark navy ink, one
// yellow highlighter for what is happening now and for selections, and status
// colours used as a tint with matching ink.
struct Token {
  // The placeholder as it stands in the template, both percent signs included. The closing sign
  // keeps a short name from matching inside a longer one: "%LINE%" is not found in "%LINESTRONG%",
  // so the entries can stand in any order.
  const char* name;
  // Pasted into the sheet as plain text, so it has to be a colour in a form the style sheet parser
  // reads.
  const char* colour;
};
// A placeholder used in the template but absent from this table would stay in the sheet as literal
// text, so a new one has to be added in both places. The two painted marks and the placeholder ink
// carry their own colour literals and do not follow a change made here.
const Token kPalette[] = {
    {"%BASE%", "#ECEEF2"},          {"%SURFACE%", "#FFFFFF"},     {"%RAISED%", "#F4F5F8"},
    {"%LINESTRONG%", "#BFC4D1"},    {"%LINE%", "#DDE0E7"},        {"%MUTED%", "#A3A8BA"},
    {"%TEXTDIM%", "#545A74"},       {"%TEXT%", "#1F2547"},        {"%ACCENTSOFT%", "#2C3463"},
    {"%ACCENT%", "#1F2547"},        {"%ONACCENT%", "#FFFFFF"},    {"%HIGHLIGHTSOFT%", "#FFF4B8"},
    {"%HIGHLIGHT%", "#FFE45C"},     {"%SUCCESSWASH%", "#E5F2EA"}, {"%SUCCESS%", "#1C7A4A"},
    {"%WARNINGWASH%", "#FBEEDF"},   {"%WARNING%", "#A85300"},     {"%DANGERWASH%", "#FAE8E5"},
    {"%DANGER%", "#BA3226"},
};

// Read as Latin-1 by styleSheet(), so characters outside that set would come out garbled. The
// attribute selectors (role, pill, variant) match dynamic properties set on the widgets, and the #
// selectors match object names; renaming either in the code silently drops the rule. Where two
// rules match with equal weight the later one wins, so the order of rules matters.
const char* const kTemplate = R"QSS(
/* Only windows paint the desk; a plain container inside a card shows the card. */
QWidget { background: transparent; color: %TEXT%; }
QMainWindow, QDialog, QMessageBox { background: %BASE%; }
QDialog QWidget, QMessageBox QWidget { color: %TEXT%; }
QToolTip { color: %ONACCENT%; background: %TEXT%; border: none; border-radius: 4px; padding: 5px 8px; }
QStatusBar { color: %TEXTDIM%; background: %BASE%; border-top: 1px solid %LINE%; }
QStatusBar::item { border: none; }

/* The header sits on the desk, not in a card. */
QFrame#headerFrame { background: transparent; border: none; border-bottom: 1px solid %LINE%; border-radius: 0px; }
QFrame#pageHeader { background: transparent; border: none; }
QFrame#separator { background: %LINE%; border: none; max-height: 1px; }

/* Cards. No padding: the insets come from Ui::applyCardInsets, because Qt
   leaves a group box's padding out of its size hint. */
QGroupBox { font-size: 13px; font-weight: bold; color: %TEXT%; background: %SURFACE%; border: 1px solid %LINE%;
            border-radius: 6px; margin-top: 0px; padding: 0px; }
/* The title is drawn inside the card, in the room the 38 px top inset leaves. */
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 16px; top: 12px; padding: 0px;
                   background: transparent; border: none; color: %TEXT%; }
/* The one card drawn in a status colour. */
QGroupBox#jamBanner { background: %DANGERWASH%; border: 1px solid %DANGER%; }
QGroupBox#jamBanner::title { color: %DANGER%; }
QGroupBox#reprintBanner { background: %WARNINGWASH%; border: 1px solid %WARNING%; }

/* Type styles of labels. */
QLabel { background: transparent; border: none; }
QLabel[role="title"] { font-size: 16px; font-weight: bold; color: %TEXT%; }
QLabel[role="pageTitle"] { font-size: 24px; font-weight: bold; color: %TEXT%; }
QLabel[role="fieldLabel"] { font-size: 13px; font-weight: bold; color: %TEXT%; padding-top: 6px; }
QLabel[role="subtitle"], QLabel[role="hint"] { font-size: 12px; color: %TEXTDIM%; }
QLabel[role="muted"] { font-size: 13px; color: %TEXTDIM%; }
/* Tokens and links: the things someone reads out or types. */
QLabel[role="mono"] { font-family: "Atkinson Hyperlegible Mono", "Consolas", monospace; font-size: 12px;
                      font-weight: bold; color: %TEXT%; }
QLabel[role="metric"] { font-size: 22px; font-weight: bold; color: %TEXT%; }
QLabel[role="metricLabel"] { font-size: 12px; color: %TEXTDIM%; }

/* Status tags: quiet unless a variant tints them ("muted" has no rule on purpose). */
QLabel[pill="true"] { padding: 3px 8px; border-radius: 4px; font-size: 12px; font-weight: bold; color: %TEXTDIM%;
                      background: %RAISED%; border: none; }
QLabel[pill="true"][variant="success"] { color: %SUCCESS%; background: %SUCCESSWASH%; }
QLabel[pill="true"][variant="danger"] { color: %DANGER%; background: %DANGERWASH%; }
QLabel[pill="true"][variant="warning"] { color: %WARNING%; background: %WARNINGWASH%; }
/* The thing happening now. */
QLabel[pill="true"][variant="accent"] { color: %TEXT%; background: %HIGHLIGHT%; }

/* Buttons. The default one is the quiet one; a button has to ask to be loud. */
QPushButton { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINESTRONG%; border-radius: 6px;
              padding: 7px 14px; font-size: 12px; font-weight: bold; }
QPushButton:hover { border-color: %TEXTDIM%; }
QPushButton:pressed { background: %RAISED%; }
QPushButton:disabled { color: %MUTED%; background: %SURFACE%; border-color: %LINE%; }
/* What Enter presses in a dialog shows itself. */
QPushButton:default:!disabled { border-color: %ACCENT%; background: %HIGHLIGHTSOFT%; }
QPushButton[variant="primary"] { color: %ONACCENT%; background: %ACCENT%; border-color: %ACCENT%; }
QPushButton[variant="primary"]:hover { background: %ACCENTSOFT%; border-color: %ACCENTSOFT%; }
QPushButton[variant="primary"]:pressed { background: %ACCENT%; }
QPushButton[variant="primary"]:disabled { color: %MUTED%; background: %RAISED%; border-color: %LINE%; }
QPushButton[variant="success"] { color: %ONACCENT%; background: %SUCCESS%; border-color: %SUCCESS%; }
QPushButton[variant="success"]:disabled { color: %MUTED%; background: %RAISED%; border-color: %LINE%; }
QPushButton[variant="danger"] { color: %DANGER%; background: %SURFACE%; border-color: %DANGER%; }
QPushButton[variant="danger"]:hover { background: %DANGERWASH%; }
QPushButton[variant="danger"]:disabled { color: %MUTED%; background: %SURFACE%; border-color: %LINE%; }
/* Heavy-handed but recoverable: outlined like danger, so that the one filled
   button on a view is the one the view is for. */
QPushButton[variant="warning"] { color: %WARNING%; background: %SURFACE%; border-color: %WARNING%; }
QPushButton[variant="warning"]:hover { background: %WARNINGWASH%; }
QPushButton[variant="ghost"] { color: %TEXTDIM%; background: transparent; border-color: transparent; }
QPushButton[variant="ghost"]:hover { color: %TEXT%; background: %RAISED%; }
/* A link above the page title. */
QPushButton[variant="back"] { background: transparent; border: none; color: %TEXTDIM%; padding: 4px 0px;
                              font-size: 13px; text-align: left; }
QPushButton[variant="back"]:hover, QPushButton[variant="back"]:focus { color: %TEXT%; }
QPushButton#pageBtn { padding: 4px 0px; font-size: 14px; color: %TEXT%; background: %SURFACE%;
                      border: 1px solid %LINESTRONG%; }
QPushButton#pageBtn:hover { border-color: %TEXTDIM%; }
QPushButton#pageBtn:disabled { color: %MUTED%; border-color: %LINE%; }

/* Inputs. Focus thickens the border and takes the extra pixel from the padding. */
QLineEdit { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINESTRONG%; border-radius: 6px;
            padding: 7px 10px; font-size: 13px; selection-color: %TEXT%; selection-background-color: %HIGHLIGHT%; }
QLineEdit:focus { border: 2px solid %TEXT%; padding: 6px 9px; }
QLineEdit:disabled { color: %MUTED%; background: %RAISED%; }
QComboBox { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINESTRONG%; border-radius: 6px;
            padding: 6px 10px; font-size: 12px; }
QComboBox:hover { border-color: %TEXTDIM%; }
QComboBox:disabled { color: %MUTED%; background: %RAISED%; }
QComboBox::drop-down { border: none; width: 22px; }
/* Once the sheet styles the drop-down the base style draws no arrow: it is an image. */
QComboBox::down-arrow { image: url("%ARROWDIR%/arrow-down-2.png"); width: 9px; height: 6px; }
QComboBox QAbstractItemView { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINESTRONG%;
                              border-radius: 6px; selection-color: %TEXT%;
                              selection-background-color: %HIGHLIGHTSOFT%; outline: none; padding: 4px; }
/* Spin boxes are created without up/down buttons. */
QAbstractSpinBox { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINESTRONG%; border-radius: 6px;
                   padding: 6px 8px; font-size: 12px; selection-color: %TEXT%;
                   selection-background-color: %HIGHLIGHT%; }
QAbstractSpinBox:focus { border: 2px solid %TEXT%; padding: 5px 7px; }
QAbstractSpinBox:disabled { color: %MUTED%; background: %RAISED%; }
QCheckBox { spacing: 8px; color: %TEXT%; font-size: 12px; padding: 3px 0px; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid %LINESTRONG%; border-radius: 3px;
                       background: %SURFACE%; }
QCheckBox::indicator:hover { border-color: %TEXT%; }
QCheckBox::indicator:checked { background: %TEXT%; border-color: %TEXT%; image: url("%ARROWDIR%/check-2.png"); }
QCheckBox:disabled { color: %MUTED%; }

/* Tables and lists. Selections use the same yellow the customer sees on their own job. */
QTableView { color: %TEXT%; background: %SURFACE%; alternate-background-color: %RAISED%; border: 1px solid %LINE%;
             border-radius: 4px; gridline-color: %LINE%; font-size: 12px; selection-color: %TEXT%;
             selection-background-color: %HIGHLIGHTSOFT%; }
/* Narrow side padding: at the smallest window every column of the dashboard still shows whole. */
QTableView::item { padding: 5px 4px; border: none; }
QHeaderView::section { color: %TEXTDIM%; background: %SURFACE%; padding: 7px 5px; border: none;
                       border-bottom: 1px solid %LINESTRONG%; font-size: 12px; font-weight: bold; }
QTableCornerButton::section { background: %SURFACE%; border: none; }
QListWidget { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINE%; border-radius: 4px; font-size: 12px; }
QListWidget::item { padding: 7px 10px; border-bottom: 1px solid %LINE%; }
QListWidget::item:selected { color: %TEXT%; background: %HIGHLIGHTSOFT%; }
QTextEdit, QPlainTextEdit, QTextBrowser { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINE%;
                                          border-radius: 4px; selection-color: %TEXT%;
                                          selection-background-color: %HIGHLIGHT%; }
QScrollArea { border: none; }

QProgressBar { background: %RAISED%; border: none; border-radius: 3px; text-align: center; color: %TEXT%;
               font-size: 11px; font-weight: bold; min-height: 16px; }
/* The percentage is drawn once over both parts: on the highlighter its ink reads past halfway too. */
QProgressBar::chunk { background: %HIGHLIGHT%; border-radius: 3px; }

/* Thin scroll bars without arrow buttons. */
QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 0px; }
QScrollBar::handle { background: %LINESTRONG%; border-radius: 5px; }
QScrollBar::handle:vertical { min-height: 28px; }
QScrollBar::handle:horizontal { min-width: 28px; }
QScrollBar::handle:hover { background: %TEXTDIM%; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QSplitter::handle { background: transparent; }
QSplitter::handle:horizontal { width: 12px; }

QTabWidget::pane { border: 1px solid %LINE%; border-radius: 4px; background: %SURFACE%; top: -1px; }
QTabBar::tab { color: %TEXTDIM%; background: transparent; padding: 8px 14px; font-weight: bold; border: none;
               border-bottom: 2px solid transparent; }
QTabBar::tab:selected { color: %TEXT%; border-bottom: 2px solid %TEXT%; }
QTabBar::tab:hover { color: %TEXT%; }

QMenu { color: %TEXT%; background: %SURFACE%; border: 1px solid %LINESTRONG%; border-radius: 6px; padding: 6px; }
QMenu::item { padding: 6px 24px 6px 12px; border-radius: 4px; }
QMenu::item:selected { background: %RAISED%; }
QMenu::separator { height: 1px; background: %LINE%; margin: 5px 8px; }
)QSS";

// A style sheet cannot draw a triangle, and once it styles the combo box's
// drop-down the base style stops drawing the arrow: both marks are images.
QImage arrowImage() {
  // The same 9 by 6 pixels the sheet gives the down-arrow, so the mark is not scaled at normal
  // size.
  QImage image(9, 6, QImage::Format_ARGB32);
  // A new QImage holds uninitialised memory; without the fill, stray pixels would show around the
  // triangle.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  // The same value as %TEXTDIM% in the palette, written out because the image is painted without
  // going through the sheet.
  p.setBrush(QColor(QStringLiteral("#545A74")));
  // The flat side lies on top and the tip points down. It runs from y 0.5 to 5.5, which leaves
  // half a pixel free above and below in the 6 pixel height.
  p.drawPolygon(QPolygonF({QPointF(0, 0.5), QPointF(9, 0.5), QPointF(4.5, 5.5)}));
  // The painter has to let go of the image before the image is handed back.
  p.end();
  return image;
}

// The tick for a checked box. It is white because the sheet fills a checked indicator with the
// dark text colour, and on an unchecked white box it would not be seen.
QImage checkImage() {
  // Smaller than the 16 pixel indicator, so it fits inside the border.
  QImage image(14, 14, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  // A pen 2 wide reaches 1 pixel beyond the points it joins. With round caps the tick covers about
  // x 2 to 12.5 and y 3 to 11.5, so nothing is cut off at the edge of the 14 pixel image.
  p.setPen(QPen(QColor(QStringLiteral("#FFFFFF")), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(3, 7.5), QPointF(6, 10.5), QPointF(11.5, 4)}));
  p.end();
  return image;
}

// An existing file is never rewritten; a failed write leaves the sheet
// pointing at a missing image, which only costs the mark.
void writeWhenAbsent(const QString& path, const QImage& image) {
  // Because an existing file wins, a changed drawing reaches a PC that already has the file only
  // under a new file name, and that name has to change in the template as well as in styleSheet().
  if (QFile::exists(path)) return;
  image.save(path, "PNG");
}

// Lighter than the field's ink, still 4:1 on its white.
constexpr const char kPlaceholderInk[] = "#737A93";

// Puts the placeholder grey back after each palette change the sheet makes
// (every polish gives the placeholder the text colour again).
class PlaceholderInk : public QObject {
 public:
  // The field is the parent, so Qt deletes this object together with it and the filter never
  // outlives the field it watches.
  explicit PlaceholderInk(QLineEdit* field) : QObject(field) {
    // Installed before the first apply, so the palette change caused by that call already passes
    // through the filter and ends there.
    field->installEventFilter(this);
    apply(field);
  }
  // Watches a single field, the one given to the constructor, which is why the cast to QLineEdit
  // below holds. Installing this filter on another kind of widget would break that.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Polish is listened for as well as PaletteChange, so the ink is also checked when the field
    // is polished, whether or not a palette change is reported.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Polish)
      apply(static_cast<QLineEdit*>(watched));
    // The event is only observed; returning true would keep the field from handling its own polish
    // and palette changes.
    return false;
  }

 private:
  // Sets the ink only when it differs, and that is what stops the recursion: setPalette sends
  // another PaletteChange, the filter calls this again, the nested call finds both colours equal
  // to the ink and returns.
  static void apply(QLineEdit* field) {
    const QColor ink{QString::fromLatin1(kPlaceholderInk)};
    QPalette p = field->palette();
    if (p.color(QPalette::Active, QPalette::PlaceholderText) == ink &&
        p.color(QPalette::Inactive, QPalette::PlaceholderText) == ink)
      return;  // also ends the change our own setPalette causes
    // Only the placeholder role is changed, on a copy of the current palette, so the text, base
    // and selection colours stay as the sheet left them. Disabled is written here too, though the
    // check above compares only the active and inactive groups.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      p.setColor(g, QPalette::PlaceholderText, ink);
    field->setPalette(p);
  }
};

}  // namespace

namespace Ui {

// Registers the bundled fonts and makes the first usable text face the application font. It needs
// the QApplication to exist, since Qt's font database cannot be used before it. A face that fails
// to load is skipped; if none of the text faces loads, "Segoe UI" remains the family.
void useNodeFonts() {
  QString family = QStringLiteral("Segoe UI");
  // Regular stands first so that it names the family. Bold is loaded for the sheet's bold rules
  // and names the family only if Regular failed; the Mono face is there for the sheet's "mono"
  // labels, which ask for it by name.
  const char* faces[] = {":/assets/AtkinsonHyperlegibleNext-Regular.ttf", ":/assets/AtkinsonHyperlegibleNext-Bold.ttf",
                         ":/assets/AtkinsonHyperlegibleMono-Bold.ttf"};
  for (const char* face : faces) {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(face));
    if (id < 0) continue;
    const QStringList fams = QFontDatabase::applicationFontFamilies(id);
    if (fams.isEmpty()) continue;
    // "Segoe UI" doubles as the mark for "nothing chosen yet": once a bundled family is taken,
    // later faces no longer replace it. The Mono test keeps the fixed-width face from becoming the
    // font of the whole application, even when it is the only one that loaded.
    if (family == QLatin1String("Segoe UI") && !fams.first().contains(QLatin1String("Mono"))) family = fams.first();
  }
  // Stays empty when the font cannot be loaded, and is then left out of the substitutes below.
  QString fallback;
  const int noto = QFontDatabase::addApplicationFont(QStringLiteral(":/assets/NotoSans-Regular.ttf"));
  if (noto >= 0) {
    const QStringList fams = QFontDatabase::applicationFontFamilies(noto);
    if (!fams.isEmpty()) fallback = fams.first();
  }
  // 9 points with the default weight (-1) and no italics. Sizes set in the style sheet override
  // this, so it shows where no rule gives a font size.
  QFont font(family, 9, -1, false);
  font.setStyleHint(QFont::SansSerif);
  // The order is the order of preference: the bundled fallback first, then fonts looked up on the
  // system, which may or may not be installed.
  QStringList subs;
  if (!fallback.isEmpty()) subs << fallback;
  subs << QStringLiteral("Segoe UI") << QStringLiteral("Nirmala UI") << QStringLiteral("Segoe UI Symbol")
       << QStringLiteral("Segoe UI Emoji") << QStringLiteral("Arial");
  QFont::insertSubstitutions(family, subs);
  QApplication::setFont(font);
}

// Returns the folder for the painted marks and creates it, with its parents, when needed. The
// location depends on the application and organisation names, so these should be set before the
// first call, or the files land in a different folder.
QString arrowAssetDir() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // Qt returns an empty path when it can't determine a location; without this the folder would
  // become "/ui" at the root.
  if (base.isEmpty()) base = QDir::tempPath();
  const QString dir = base + QStringLiteral("/ui");
  QDir().mkpath(dir);
  return dir;
}

// Assembles the finished sheet as text; applying it is up to the caller. Besides building the
// string it creates the image folder and writes missing marks, so it touches the disk.
QString styleSheet() {
  QString sheet = QString::fromLatin1(kTemplate);
  for (const Token& t : kPalette) sheet.replace(QLatin1String(t.name), QLatin1String(t.colour), Qt::CaseSensitive);
  // Looked up once, so the files are written to the very folder the sheet is pointed at.
  const QString dir = arrowAssetDir();
  // The file names have to match those in the template's url() entries. The image is painted on
  // each call, even when the file already exists and nothing is written.
  writeWhenAbsent(dir + QStringLiteral("/arrow-down-2.png"), arrowImage());
  writeWhenAbsent(dir + QStringLiteral("/check-2.png"), checkImage());
  sheet.replace(QLatin1String("%ARROWDIR%"), QDir::fromNativeSeparators(dir), Qt::CaseSensitive);
  return sheet;
}

// Switches a widget to another of the sheet's variants, for example "danger" on a button or a pill
// label. A name without a rule for that widget is accepted and leaves the widget's basic look.
void setVariant(QWidget* widget, const char* name) {
  if (!widget) return;
  // Null clears the variant: an empty string matches none of the [variant="..."] rules.
  widget->setProperty("variant", name ? QString::fromLatin1(name) : QString());
  // Qt does not match the sheet's rules again when a dynamic property changes, so without this the
  // old colours would stay.
  repolish(widget);
}

// Makes the style forget the widget and match its rules afresh. Unpolish has to come first, or the
// rules found earlier could be kept. Only this widget is handed to the style, so children whose
// rules depend on it need a call of their own.
void repolish(QWidget* widget) {
  if (!widget) return;
  QStyle* style = widget->style();
  if (!style) return;
  style->unpolish(widget);
  style->polish(widget);
  widget->update();
}

// The new object belongs to the field, so there is nothing to keep or delete. A repeated call adds
// a second filter, which finds the ink already in place.
void dimPlaceholder(QLineEdit* field) {
  if (field) new PlaceholderInk(field);
}

// Call it once the cards below the widget have their layouts: a group box without one is skipped,
// and cards added later keep their default margins. The search goes through all levels of children
// but leaves out the widget itself, even if it is a group box.
void applyCardInsets(QWidget* widget) {
  if (!widget) return;
  for (QGroupBox* box : widget->findChildren<QGroupBox*>()) {
    // Left, top, right, bottom. The title starts 12 pixels down in 13 pixel type, so the 38 on top
    // clears it with some space before the content; a change to the title's offset or size in the
    // sheet needs a matching change here.
    if (QLayout* layout = box->layout()) layout->setContentsMargins(16, 38, 16, 16);
  }
}

}  // namespace Ui
