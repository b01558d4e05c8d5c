#pragma once
// The one reader of JSON that comes from outside the process: service
// replies, the files the node keeps, peers' messages. Qt 5's parser leaks the
// earlier value of a key repeated in one object, so a document with a
// repeated key in any object is refused before Qt sees it.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cstddef>

namespace json_reader {

// Like QJsonDocument::fromJson. A repeated key gives a null document and, in
// error, QJsonParseError::IllegalValue at the repeated key's offset, so a
// caller treats it like any other unreadable text.
QJsonDocument parse(const QByteArray& text, QJsonParseError* error = nullptr);

// True when some object of the text names one key twice (keys compared as
// JSON defines them, escapes decoded); at receives the second key's offset.
// Not a validator: malformed text is left to the parser.
bool hasRepeatedKey(const char* data, std::size_t size, std::size_t* at = nullptr);

}  // namespace json_reader
