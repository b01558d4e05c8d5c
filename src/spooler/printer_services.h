#pragma once
// Printer services that need no spooler: which queue names are virtual
// printers (they produce no paper) and which printer a job that names none
// goes to. Pure; callable from any thread.
#include <QString>
#include <QStringList>

// True when the lower-cased name contains one of the words of a PDF, XPS, fax
// or screenshot writer; false for an empty name. Only the name is looked at.
bool isVirtualPrinter(const QString& name);

// The default when it is not empty and not virtual, else the first listed name
// that is not empty and not virtual, else empty.
QString pickPhysicalPrinter(const QString& defaultName, const QStringList& names);
