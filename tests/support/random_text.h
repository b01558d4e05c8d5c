/*
 * Builds a string by drawing one kind of character per round until the wanted length is reached.
 * The generator belongs to the caller, so the same seed and arguments give the same text.
 */
#pragma once
// Random UTF-16 text for property tests of name rules: printable ASCII, white
// space, controls, format characters, lone surrogates, U+FFFD, any BMP unit
// and astral pairs.
#include <QChar>
#include <QString>
#include <random>

namespace tw_test {

enum class TextMix { Mixed, Ascii, AsciiAndAstral };

inline QString randomUtf16(std::mt19937& rng, int length, TextMix mix = TextMix::Mixed) {
  static const ushort kSpecial[] = {0x00,   0x01,   0x07,   0x09,   0x0A,   0x0D,   0x1B,   0x1F,   0x7F,
                                    0x85,   0x9F,   0xA0,   0xAD,   0xE9,   0x200B, 0x200D, 0x200E, 0x202A,
                                    0x202E, 0x2066, 0x2069, 0x3000, 0xFEFF, 0xFFF9, 0xFFFD, 0xD800, 0xDBFF,
                                    0xDC00, 0xDFFF};
  QString s;
  // Length counts UTF-16 units and an astral character adds two: asked for 5 with 4 present, such
  // a draw ends at 6.
  while (s.size() < length) {
    int kind = static_cast<int>(rng() % 10);
    if (mix == TextMix::Ascii) kind = 9;
    if (mix == TextMix::AsciiAndAstral) kind = rng() % 2 ? 1 : 9;
    switch (kind) {
      case 0:
        s.append(QChar(kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])]));
        break;
      case 1: {
        // The range is 0x10000 to 0x10FFFE, so the value always needs a surrogate pair.
        const uint cp = 0x10000 + rng() % 0xFFFFF;
        s.append(QChar(QChar::highSurrogate(cp)));
        s.append(QChar(QChar::lowSurrogate(cp)));
        break;
      }
      case 2:
        s.append(QChar(static_cast<ushort>(rng() % 0x10000)));
        break;
      case 3:
        s.append(QLatin1Char(rng() % 2 ? ' ' : '\t'));
        break;
      default:
        // Gives 0x21 to 0x7E, printable ASCII without the space. In the Mixed kind six draws in
        // ten land here.
        s.append(QChar(static_cast<ushort>(0x21 + rng() % 0x5E)));
    }
  }
  return s;
}

}  // namespace tw_test
