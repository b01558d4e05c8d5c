#pragma once
// The one reader of JSON that comes from outside the process: service
// replies, the files the node keeps, peers' messages. Qt 5's parser leaks the
// earlier value of a key repeated in one object, and it takes raw control
// bytes inside strings, which JSON does not allow (with a raw NUL in keys it
// even takes two keys for one), so a document with either is refused before
// Qt sees it.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <cstddef>
#include <functional>
#include <string>

namespace json_reader {

// Like QJsonDocument::fromJson, but exactly as strict as JSON (RFC 8259): a
// repeated key, a raw byte below 0x20 inside a string, an escape JSON does not
// define (\q, a backslash before a raw byte, \u without four hex digits), a
// number it does not spell (.1, 1., 01, +1) or nesting deeper than 64 arrays
// and objects gives a null document and, in error,
// QJsonParseError::IllegalValue at its offset, so a caller treats it like any
// other unreadable text. A lone surrogate escape (\ud83d) is JSON's grammar
// and is read, as Qt reads it.
QJsonDocument parse(const QByteArray& text, QJsonParseError* error = nullptr);

// True when some object of the text names one key twice (keys compared as
// JSON defines them, escapes decoded); at receives the second key's offset.
// Not a validator: malformed text is left to the parser (text nested deeper
// than 64 levels is read only up to there).
bool hasRepeatedKey(const char* data, std::size_t size, std::size_t* at = nullptr);

enum class Fault { None, RepeatedKey, ControlInString, BadEscape, BadNumber, TooDeep };

// What the strict reading refuses first in the text (a repeated key, a raw
// byte 0x00-0x1F inside a string, key or value, an escape or a number JSON
// does not define, a 65th level of nesting), with its offset in at. Costs a
// fixed stack whatever the text.
Fault firstFault(const char* data, std::size_t size, std::size_t* at = nullptr);

// The text as one JSON array, read element by element: exactly what parse
// takes as an array is taken, but no document of the whole text is built.
// Each element goes to take in order as its own value (an object or array
// owns its data; it shares none with the text or the other elements). False,
// with error set as parse sets it, when parse would refuse the text or give
// no array; the elements taken before the refusal must then be dropped.
bool readArrayElements(const QByteArray& text, const std::function<void(QJsonValue)>& take,
                       QJsonParseError* error = nullptr);
// The same, with each element's own text beside its value (a view into text,
// valid only during the call).
bool readArrayElements(const QByteArray& text,
                       const std::function<void(QJsonValue, const char* piece, std::size_t size)>& take,
                       QJsonParseError* error = nullptr);

// The text as one JSON object, read as parse reads it: false (and out left
// empty) when it is anything else or refused.
bool readObject(const std::string& text, QJsonObject* out);

// The object's own member key as UTF-8 when it is a string; "" otherwise.
// Only top-level members: a member of the same name nested deeper is never
// taken for it.
std::string stringMember(const QJsonObject& object, const char* key);

}  // namespace json_reader
