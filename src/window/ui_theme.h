#pragma once
// The node's look: one application style sheet, and named looks that code
// gives a widget through the dynamic properties "role", "pill" and "variant"
// (never a colour in code). GUI thread only.
#include <QString>

class QLineEdit;
class QWidget;

namespace Ui {

// Loads the node's own faces from the resources and makes the first of them,
// at 9 pt with its fallbacks, the application's font. Once, before any window.
void useNodeFonts();

// The finished application style sheet. Draws the two images the sheet refers
// to into arrowAssetDir() when they are not there yet.
QString styleSheet();

// Qt's application-data folder (the temporary folder when there is none) with
// "/ui" appended; created with its parents.
QString arrowAssetDir();

// Sets the dynamic property "variant" (null name: a null text) and repolishes,
// so the look changes at once. Nothing for a null widget.
void setVariant(QWidget* widget, const char* name);

// Has the widget's style unpolish and polish it again, and repaints it.
// Nothing for a null widget or one without a style.
void repolish(QWidget* widget);

// Gives every group box below the widget that has a layout the card insets
// (16 left, 38 top for the title drawn inside, 16 right, 16 bottom). The sheet
// gives cards no padding: Qt leaves a sheet's padding out of a group box's
// size hint, so a padded card was laid out shorter than its contents.
void applyCardInsets(QWidget* widget);

// Keeps the field's placeholder in the placeholder grey, lighter than typed
// text: the sheet's colour for a field would give both the same ink, and a
// hint would read as if it had been filled in. Nothing for a null field.
void dimPlaceholder(QLineEdit* field);

}  // namespace Ui
